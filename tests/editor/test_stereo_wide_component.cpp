/*
 * Exercises the stereo width control on its own. It is built from two synthetic images whose
 * pixels carry distinct tags, driven by hand-made mouse events, and checked for handle positions,
 * painted pixels, snapped drag values, gesture notifications and the disabled look. Value changes
 * and drag ends reach slider listeners asynchronously, so tests pump the message queue before
 * reading the log. Each test builds its own control, so no state carries between cases.
 */
#include "StereoWideComponent.h"
#include "editor_test_images.h"

#include <gtest/gtest.h>

#include <vector>

// JUCE's own plug-in message threads pump the queue with this; the tests use
// it to deliver the control's asynchronous notifications.
namespace juce { bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); }

using namespace editor_test;

namespace
{
// These tags let a snapshot tell track pixels from handle pixels.
constexpr juce::uint8 trackTag = 0x44;
constexpr juce::uint8 handleTag = 0x55;

void deliverPendingMessages()
{
    // With true, the call returns false once the queue is empty instead of waiting, so this loop
    // ends when every pending notification has been delivered.
    while (juce::dispatchNextMessageOnSystemQueue (true)) {}
}

juce::MouseEvent mouseEvent (juce::Component& c, juce::Point<int> position, juce::Point<int> downPosition)
{
    // The event targets c both as its source and its origin. It is a single click, and the
    // was-dragged flag is set once the position differs from the press point.
    return { juce::Desktop::getInstance().getMainMouseSource(), position.toFloat(), {},
             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c,
             juce::Time(), downPosition.toFloat(), juce::Time(), 1, position != downPosition };
}

// Records what the slider tells its listeners, in order.
struct GestureLog : juce::Slider::Listener
{
    void sliderValueChanged (juce::Slider*) override { events.push_back ('v'); }
    void sliderDragStarted (juce::Slider*) override { events.push_back ('['); }
    void sliderDragEnded (juce::Slider*) override { events.push_back (']'); }
    // Joins the events into a string such as "[v]" for direct comparison.
    std::string sequence() const { return { events.begin(), events.end() }; }
    std::vector<char> events;
};

struct WidthFixture
{
    // The track and handle images come from indexedStrip with different tags, so the painted
    // pixels can be traced back to their image.
    WidthFixture() : control (indexedStrip (326, 128, 1, trackTag), indexedStrip (67, 67, 1, handleTag)) {}

    void show (double value)
    {
        // The value is set silently. Handle positions are recomputed only by
        // updateHandlePositions, as the drag test's explicit call also shows.
        control.setValue (value, juce::dontSendNotification);
        control.updateHandlePositions();
    }

    // A press at `from`, drag steps to each x in `steps` (y unchanged), release.
    void drag (juce::Point<int> from, std::initializer_list<int> steps)
    {
        control.mouseDown (mouseEvent (control, from, from));
        for (int x : steps)
            control.mouseDrag (mouseEvent (control, { x, from.y }, from));
        // The release happens at the last step's x, or at the press point when there are no steps.
        control.mouseUp (mouseEvent (control, { steps.size() > 0 ? *(steps.end() - 1) : from.x, from.y }, from));
    }

    StereoWideComponent control;
};
} // namespace

TEST (StereoWideComponent, HandlesMirrorAboutTheCentre)
{
    WidthFixture fixture;
    struct Case { double value; int left, right; };
    // The handles stay symmetric about x = 127 at every value: 102 + 152, 64 + 190 and 25 + 229
    // each sum to 254. From value 0 to 6 each handle moves 38 px, about 6.3 px per unit.
    for (auto c : { Case { 0, 102, 152 }, Case { 6, 64, 190 }, Case { 12, 25, 229 }, Case { 1.5, 93, 161 }, Case { 0.5, 99, 155 } })
    {
        SCOPED_TRACE (c.value);
        fixture.show (c.value);
        EXPECT_EQ (fixture.control.getLeftHandle(), juce::Point<int> (c.left, 50));
        EXPECT_EQ (fixture.control.getRightHandle(), juce::Point<int> (c.right, 50));
    }
}

// The track fills the control; each handle fills its 50 x 50 square.
TEST (StereoWideComponent, PaintsTheHandlesWhereTheValuePutsThem)
{
    WidthFixture fixture;
    fixture.control.setValue (6.0, juce::dontSendNotification);
    const auto shot = snapshotOf (fixture.control);

    // At value 6 the left handle is centred at 64, so its 50 px square spans x 39..88 and y
    // 25..74. One pixel beyond each edge is track.
    for (int x : { 39, 88, 165, 214 })
        EXPECT_EQ (indexAt (shot, x, 50, handleTag), 0) << x;
    for (int x : { 1, 38, 89, 164, 215, 252 })
        EXPECT_EQ (indexAt (shot, x, 50, trackTag), 0) << x;
    EXPECT_EQ (indexAt (shot, 64, 25, handleTag), 0);
    EXPECT_EQ (indexAt (shot, 64, 24, trackTag), 0);
    EXPECT_EQ (indexAt (shot, 64, 74, handleTag), 0);
    EXPECT_EQ (indexAt (shot, 64, 75, trackTag), 0);
}

TEST (StereoWideComponent, DraggingAHandleSetsTheSnappedValue)
{
    struct Case { const char* name; double start; juce::Point<int> press; std::initializer_list<int> steps; double value; };
    // Moves are relative and snapped: 10 px is about 1.6 units, which gives 1.5. In the 30 px
    // overshoot cases the 10 px back counts from where the mouse turned, not from the limit, so 12
    // falls to 10.5.
    const Case cases[] = {
        { "right handle 10 px outward", 0, { 152, 50 }, { 162 }, 1.5 },
        { "left handle 10 px outward", 0, { 102, 50 }, { 92 }, 1.5 },
        { "left handle inward past the centre", 6, { 64, 50 }, { 200 }, 0 },
        { "left handle outward past the edge", 0, { 102, 50 }, { -60 }, 12 },
        { "right handle outward past the edge", 6, { 190, 60 }, { 260, 400 }, 12 },
        { "30 px past the outer limit, 10 back", 0, { 102, 50 }, { -5, 5 }, 10.5 },
        { "30 px past the inner limit, 10 back", 12, { 229, 50 }, { 122, 132 }, 1.5 },
        { "no movement at value 0", 0, { 110, 40 }, { 110 }, 0 },
        { "pressed at a handle square's corner", 6, { 39, 25 }, { 49 }, 4.5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        WidthFixture fixture;
        fixture.show (c.start);
        fixture.drag (c.press, c.steps);
        EXPECT_DOUBLE_EQ (fixture.control.getValue(), c.value);
    }

    WidthFixture fixture;
    fixture.show (0);
    fixture.drag ({ 152, 50 }, { 162 });
    fixture.control.updateHandlePositions();
    // After the drag to 1.5 the handles land at 93 and 161, matching the 1.5 row of the mirror
    // test.
    EXPECT_EQ (fixture.control.getLeftHandle().x, 93);
    EXPECT_EQ (fixture.control.getRightHandle().x, 161);
}

TEST (StereoWideComponent, PressesOffTheHandlesOrWhileDisabledChangeNothing)
{
    struct Case { const char* name; juce::Point<int> press; bool enabled; };
    // Each press is followed by a drag 40 px each way; none of it may move the value or notify a
    // listener.
    for (auto c : { Case { "between the handles' rows", { 64, 24 }, true }, Case { "left of the left handle", { 38, 50 }, true },
                    Case { "right of the right handle", { 215, 50 }, true }, Case { "on a handle, disabled", { 64, 50 }, false } })
    {
        SCOPED_TRACE (c.name);
        WidthFixture fixture;
        GestureLog log;
        fixture.control.addListener (&log);
        fixture.show (6);
        fixture.control.setEnabled (c.enabled);
        fixture.drag (c.press, { c.press.x - 40, c.press.x + 40 });
        deliverPendingMessages();
        EXPECT_EQ (fixture.control.getValue(), 6.0);
        EXPECT_EQ (log.sequence(), "");
        fixture.control.removeListener (&log);
    }
}

// Host automation records an edit only between begin and end of a gesture, and
// the value reaches the attachment asynchronously: every change of a drag must
// arrive inside its own bracket.
TEST (StereoWideComponent, EachDragIsOneGestureAroundItsChanges)
{
    WidthFixture fixture;
    GestureLog log;
    fixture.control.addListener (&log);
    fixture.show (0);

    // The drag start is reported at once, while the value change and the drag end arrive only when
    // the queue is pumped.
    fixture.drag ({ 152, 50 }, { 162, 172 });
    EXPECT_EQ (log.sequence(), "[");
    deliverPendingMessages();
    EXPECT_EQ (log.sequence(), "[v]");

    // A press before the last drag's end was delivered continues its gesture.
    fixture.control.updateHandlePositions();
    const auto right = fixture.control.getRightHandle();
    fixture.drag (right, { right.x - 20 });
    fixture.control.updateHandlePositions();
    fixture.drag (fixture.control.getLeftHandle(), { 0 });
    deliverPendingMessages();
    EXPECT_EQ (log.sequence(), "[v][v]");
    EXPECT_EQ (fixture.control.getValue(), 12.0);
    fixture.control.removeListener (&log);
}

TEST (StereoWideComponent, DisabledControlDrawsAtHalfOpacity)
{
    WidthFixture fixture;
    // Each snapshot paints the control before its alpha is read: 1 when enabled, 0.5 when
    // disabled.
    snapshotOf (fixture.control);
    EXPECT_EQ (fixture.control.getAlpha(), 1.0f);
    fixture.control.setEnabled (false);
    snapshotOf (fixture.control);
    EXPECT_NEAR (fixture.control.getAlpha(), 0.5f, 1.0f / 255.0f);
    fixture.control.setEnabled (true);
    snapshotOf (fixture.control);
    EXPECT_EQ (fixture.control.getAlpha(), 1.0f);
}

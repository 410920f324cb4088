/*
 * Tests KnobLookAndFeel with synthetic strips whose frames each hold a colour encoding their
 * index, tagged per strip. Reading one pixel of a snapshot then tells which strip and which frame
 * the dial drew. DialFixture owns one slider and keeps the given look-and-feel attached for its
 * lifetime. Its show sets range and value and returns a snapshot. The tests cover which frame is
 * chosen, where the frames land, and strips too short to hold a frame.
 */
#include "KnobLookAndFeel.h"
#include "editor_test_images.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace
{
// Different tags let indexAt reject a pixel that came from the other strip.
constexpr juce::uint8 knobTag = 0x11;
constexpr juce::uint8 arcTag = 0x22;

// A dial with the text box above its rotary area, so the framework offers the
// look-and-feel an area that does not start at the slider's corner.
struct DialFixture
{
    explicit DialFixture (KnobLookAndFeel& lf)
    {
        dial.setSliderStyle (juce::Slider::Rotary);
        // A 20-pixel text box above the rotary area moves the area the framework offers off the
        // slider's top-left corner.
        dial.setTextBoxStyle (juce::Slider::TextBoxAbove, false, 10, 20);
        dial.setBounds (0, 0, 100, 110);
        dial.setLookAndFeel (&lf);
    }
    // Detaches the look-and-feel so the slider holds no pointer to it once the test's
    // KnobLookAndFeel is destroyed.
    ~DialFixture() { dial.setLookAndFeel (nullptr); }

    juce::Image show (double minimum, double maximum, double value)
    {
        // A 0.5 interval lets values such as 9.5 and 11.5 be set exactly.
        dial.setRange (minimum, maximum, 0.5);
        dial.setValue (value, juce::dontSendNotification);
        return snapshotOf (dial);
    }

    juce::Slider dial;
};
} // namespace

TEST (KnobLookAndFeel, FrameFollowsTheValueLinearlyAndTruncates)
{
    KnobLookAndFeel lf (indexedStrip (88, 88, 128, knobTag), indexedStrip (88, 76, 128, arcTag));
    DialFixture fixture (lf);

    struct Case { double minimum, maximum, value; int frame; };
    // The expected frame is the value's proportion of the range times 127, truncated. For example,
    // 0 in -10..10 gives 0.5 * 127 = 63.5, so frame 63, and 11.5 in 0..12 gives 121.7, so 121.
    for (auto c : { Case { -10, 10, -10, 0 }, Case { -10, 10, 10, 127 }, Case { -10, 10, 0, 63 },
                    Case { -12, 12, 0, 63 }, Case { -10, 10, 5, 95 }, Case { -10, 10, 9.5, 123 },
                    Case { -10, 10, -9.5, 3 }, Case { 0, 12, 12, 127 }, Case { 0, 12, 11.5, 121 } })
    {
        SCOPED_TRACE (juce::String (c.minimum) + " .. " + juce::String (c.maximum) + " at " + juce::String (c.value));
        const auto shot = fixture.show (c.minimum, c.maximum, c.value);
        // The arc is read near the top and the knob at row 50, where the arc frame no longer
        // covers it.
        EXPECT_EQ (indexAt (shot, 2, 2, arcTag), c.frame);
        EXPECT_EQ (indexAt (shot, 2, 50, knobTag), c.frame);
    }
}

// The arc frame covers rows 0 to 75 and the knob frame rows 6 to 93, both
// unscaled from the slider's corner, whatever area the slider passes in.
TEST (KnobLookAndFeel, FramesSitAtTheSlidersCornerAtNaturalSize)
{
    KnobLookAndFeel lf (indexedStrip (88, 88, 128, knobTag), indexedStrip (88, 76, 128, arcTag));
    DialFixture fixture (lf);
    const auto shot = fixture.show (0, 10, 5);

    EXPECT_EQ (indexAt (shot, 0, 0, arcTag), 63);
    EXPECT_EQ (indexAt (shot, 2, 5, arcTag), 63);
    EXPECT_EQ (indexAt (shot, 2, 6, knobTag), 63);
    // The 88 by 88 knob frame, drawn from row 6, ends at row 93 and column 87. Rows from 94 and
    // columns from 88 stay transparent.
    EXPECT_EQ (indexAt (shot, 87, 93, knobTag), 63);
    EXPECT_EQ (shot.getPixelAt (2, 94).getAlpha(), 0);
    EXPECT_EQ (shot.getPixelAt (88, 50).getAlpha(), 0);
}

TEST (KnobLookAndFeel, StripsWithoutFramesDrawNothing)
{
    const auto emptyStrip = juce::Image();
    struct Case { const char* name; juce::Image knob, arc; };
    // Each case has at least one strip without a full frame, and the dial is expected to draw
    // neither strip at either test point.
    for (const auto& c : { Case { "both empty", emptyStrip, emptyStrip },
                           Case { "knob empty", emptyStrip, indexedStrip (88, 76, 128, arcTag) },
                           Case { "knob shorter than a frame", indexedStrip (88, 40, 1, knobTag), indexedStrip (88, 76, 128, arcTag) } })
    {
        SCOPED_TRACE (c.name);
        KnobLookAndFeel lf (c.knob, c.arc);
        DialFixture fixture (lf);
        for (double value : { 0.0, 5.0, 10.0 })
        {
            const auto shot = fixture.show (0, 10, value);
            EXPECT_EQ (shot.getPixelAt (2, 2).getAlpha(), 0);
            EXPECT_EQ (shot.getPixelAt (2, 50).getAlpha(), 0);
        }
    }
}

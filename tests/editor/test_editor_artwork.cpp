// The embedded artwork has the sizes and layouts the controls cut it into,
// and each control shows the intended frame of it. Set TOVAN_SNAPSHOT_DIR to
// a folder to also get PNG snapshots of the controls for a look by eye.
#include "KnobLookAndFeel.h"
#include "StereoWideComponent.h"
#include "ToggleLookAndFeel.h"
#include "editor_test_images.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

namespace
{
juce::Image embedded (const char* data, int size)
{
    return juce::ImageCache::getFromMemory (data, size);
}

int maxAlpha (const juce::Image& image)
{
    int result = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            result = juce::jmax (result, (int) image.getPixelAt (x, y).getAlpha());
    return result;
}

bool samePixels (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

void saveForLooking (const juce::Image& image, const juce::String& name)
{
    const auto folder = juce::SystemStats::getEnvironmentVariable ("TOVAN_SNAPSHOT_DIR", {});
    if (folder.isEmpty())
        return;
    juce::File file (juce::File (folder).getChildFile (name + ".png"));
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
}
} // namespace

TEST (EditorArtwork, ImagesHaveTheSizesTheControlsCut)
{
    struct Case { const char* name; const char* data; int size; int width, height; bool alpha; };
    using namespace BinaryData;
    for (const auto& c : { Case { "page background", page_background_png, page_background_pngSize, 1000, 600, true },
                           Case { "glow", glow_png, glow_pngSize, 640, 481, true },
                           Case { "bypass off", bypass_off_png, bypass_off_pngSize, 640, 481, true },
                           Case { "bypass on", bypass_on_png, bypass_on_pngSize, 640, 481, true },
                           Case { "knob strip", knob_strip_png, knob_strip_pngSize, 88, 88 * 128, true },
                           Case { "arc strip", arc_strip_png, arc_strip_pngSize, 88, 76 * 128, true },
                           Case { "toggle LEDs", toggle_leds_png, toggle_leds_pngSize, 26, 26 * 6, true },
                           Case { "stereo track", stereo_track_png, stereo_track_pngSize, 326, 128, false },
                           Case { "stereo handle", stereo_handle_png, stereo_handle_pngSize, 67, 67, true } })
    {
        SCOPED_TRACE (c.name);
        const auto image = embedded (c.data, c.size);
        EXPECT_EQ (image.getWidth(), c.width);
        EXPECT_EQ (image.getHeight(), c.height);
        EXPECT_EQ (image.hasAlphaChannel(), c.alpha);
    }
    EXPECT_LE (maxAlpha (embedded (BinaryData::stereo_handle_png, BinaryData::stereo_handle_pngSize)), 128);
}

// The pointer turns with every frame, so neighbouring frames differ; the arc
// grows, so its first frame holds only the track.
TEST (EditorArtwork, EveryDialFrameIsDistinct)
{
    const auto knob = embedded (BinaryData::knob_strip_png, BinaryData::knob_strip_pngSize);
    const auto arc = embedded (BinaryData::arc_strip_png, BinaryData::arc_strip_pngSize);
    for (int i = 1; i < 128; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_FALSE (samePixels (knob.getClippedImage ({ 0, (i - 1) * 88, 88, 88 }), knob.getClippedImage ({ 0, i * 88, 88, 88 })));
        EXPECT_FALSE (samePixels (arc.getClippedImage ({ 0, (i - 1) * 76, 88, 76 }), arc.getClippedImage ({ 0, i * 76, 88, 76 })));
    }
}

TEST (EditorArtwork, DialSnapshotShowsTheFrameOfItsValue)
{
    const auto knob = embedded (BinaryData::knob_strip_png, BinaryData::knob_strip_pngSize);
    const auto arc = embedded (BinaryData::arc_strip_png, BinaryData::arc_strip_pngSize);
    KnobLookAndFeel lf;
    juce::Slider dial (juce::Slider::Rotary, juce::Slider::TextBoxBelow);
    dial.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 80, 20);
    dial.setBounds (0, 0, 88, 108);
    dial.setRange (-10.0, 10.0, 0.5);
    dial.setLookAndFeel (&lf);

    struct Case { double value; int frame; };
    for (auto c : { Case { -10, 0 }, Case { 0, 63 }, Case { 5, 95 }, Case { 10, 127 } })
    {
        SCOPED_TRACE (c.value);
        dial.setValue (c.value, juce::dontSendNotification);
        const auto shot = editor_test::snapshotOf (dial);
        saveForLooking (shot, "dial_" + juce::String (c.frame));

        juce::Image expected (juce::Image::ARGB, 88, 108, true, juce::SoftwareImageType());
        {
            juce::Graphics g (expected);
            g.drawImageAt (arc.getClippedImage ({ 0, c.frame * 76, 88, 76 }), 0, 0);
            g.drawImageAt (knob.getClippedImage ({ 0, c.frame * 88, 88, 88 }), 0, 6);
        }
        EXPECT_TRUE (samePixels (shot.getClippedImage ({ 0, 0, 88, 88 }), expected.getClippedImage ({ 0, 0, 88, 88 })));
    }
    dial.setLookAndFeel (nullptr);
}

TEST (EditorArtwork, ToggleAndWidthSnapshots)
{
    const auto leds = embedded (BinaryData::toggle_leds_png, BinaryData::toggle_leds_pngSize);
    ToggleLookAndFeel lf;
    juce::ToggleButton toggle ("Stereo Enhancement");
    toggle.setBounds (0, 0, 150, 24);
    toggle.setLookAndFeel (&lf);
    for (bool ticked : { false, true })
    {
        toggle.setToggleState (ticked, juce::dontSendNotification);
        const auto shot = editor_test::snapshotOf (toggle);
        saveForLooking (shot, ticked ? "toggle_on" : "toggle_off");
        EXPECT_TRUE (samePixels (shot.getClippedImage ({ 0, 0, 26, 24 }),
                                 leds.getClippedImage ({ 0, ticked ? 26 : 0, 26, 24 })));
    }
    toggle.setLookAndFeel (nullptr);

    StereoWideComponent width;
    for (double value : { 0.0, 6.0, 12.0 })
    {
        width.setValue (value, juce::dontSendNotification);
        saveForLooking (editor_test::snapshotOf (width), "width_" + juce::String (value));
    }
}

#include "EditorFixture.h"

namespace
{
// Relative luminance of an sRGB colour, as contrast ratios are defined on it.
double luminance (juce::Colour c)
{
    auto channel = [] (juce::uint8 v)
    {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow ((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel (c.getRed()) + 0.7152 * channel (c.getGreen()) + 0.0722 * channel (c.getBlue());
}

double contrast (double a, double b)
{
    return (juce::jmax (a, b) + 0.05) / (juce::jmin (a, b) + 0.05);
}

// Mean luminance of the pixels whose distance from the centre lies in [inner, outer].
double meanLuminance (const juce::Image& image, juce::Point<float> centre, float inner, float outer)
{
    double sum = 0.0;
    int count = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const float d = centre.getDistanceFrom ({ x + 0.5f, y + 0.5f });
            if (d >= inner && d <= outer)
            {
                sum += luminance (image.getPixelAt (x, y));
                ++count;
            }
        }
    return count > 0 ? sum / count : 0.0;
}

double meanLuminance (const juce::Image& image, juce::Rectangle<int> area)
{
    double sum = 0.0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            sum += luminance (image.getPixelAt (x, y));
    return sum / area.getWidth() / area.getHeight();
}

using ArtworkOnThePage = EditorFixture;
} // namespace

// On the page as it is drawn: an unlit LED stands out from the page around
// it by at least 3:1 and the lit one from the unlit by as much, for both
// toggles; the disabled width control is clearly dimmer than the enabled one.
TEST_F (ArtworkOnThePage, LedsAndTheWidthControlShowTheirStateAtAGlance)
{
    openEditor();
    // The width control sets its opacity while it paints, so the second
    // paint after a change shows the new state.
    auto shotWith = [this] (bool on)
    {
        setParameter ("kParamXarStereoBypassed", on ? 1.0f : 0.0f);
        child<juce::ToggleButton> (tooltipsToggleZ).setToggleState (on, juce::dontSendNotification);
        editor_test::snapshotOf (page());
        return editor_test::snapshotOf (page());
    };
    const auto off = shotWith (false);
    const auto on = shotWith (true);
    saveForLooking (off, "page_off");
    saveForLooking (on, "page_on");

    // Each LED is centred 12 pixels into its toggle, from the top-left corner.
    for (auto toggle : { stereoToggleZ, tooltipsToggleZ })
    {
        SCOPED_TRACE (toggle);
        const auto led = page().getChildComponent (toggle)->getPosition().toFloat() + juce::Point<float> (12.0f, 12.0f);
        const double around = meanLuminance (off, led, 10.0f, 12.0f);
        const double unlit = meanLuminance (off, led, 0.0f, 5.0f);
        const double lit = meanLuminance (on, led, 0.0f, 5.0f);
        EXPECT_GE (contrast (unlit, around), 3.0);
        EXPECT_GE (contrast (lit, unlit), 3.0);
    }

    const auto width = page().getChildComponent (stereoWideControlZ)->getBounds();
    EXPECT_GE (contrast (meanLuminance (on, width), meanLuminance (off, width)), 1.5);
}

/*
 * Checks how ToggleLookAndFeel paints a JUCE ToggleButton by drawing it into an off-screen image
 * and reading pixels back. A fixture attaches the look-and-feel, built from an indexed sprite
 * strip, to a 150 by 24 toggle. Each test sets the toggle's state and renders it, then checks
 * which sprite frame lands at the top-left corner, or where the label text starts and how opaque
 * it is.
 */
#include "ToggleLookAndFeel.h"
#include "editor_test_images.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace
{
constexpr juce::uint8 spriteTag = 0x33;

struct ToggleFixture
{
    ToggleFixture() : lf (indexedStrip (26, 26, 6, spriteTag))
    {
        toggle.setButtonText ("Stereo Enhancement");
        toggle.setBounds (0, 0, 150, 24);
        toggle.setLookAndFeel (&lf);
    }
    // Detached before the members are destroyed, so the toggle holds no reference to lf while the
    // fixture is torn down.
    ~ToggleFixture() { toggle.setLookAndFeel (nullptr); }

    // Calls drawToggleButton directly, so highlighted and down come from the arguments rather than
    // from mouse state.
    juce::Image draw (bool highlighted, bool down)
    {
        juce::Image image (juce::Image::ARGB, toggle.getWidth(), toggle.getHeight(), true, juce::SoftwareImageType());
        juce::Graphics g (image);
        lf.drawToggleButton (g, toggle, highlighted, down);
        return image;
    }

    ToggleLookAndFeel lf;
    juce::ToggleButton toggle;
};

// Columns from `from` on that hold any text pixel, and the strongest alpha.
struct TextSpan { int firstColumn = -1; int maxAlpha = 0; };

TextSpan textSpan (const juce::Image& image, int from)
{
    TextSpan span;
    // Walks column by column, so firstColumn is the leftmost column holding any non-transparent
    // pixel; it stays -1 on a blank image.
    for (int x = from; x < image.getWidth(); ++x)
        for (int y = 0; y < image.getHeight(); ++y)
            if (const int a = image.getPixelAt (x, y).getAlpha(); a > 0)
            {
                if (span.firstColumn < 0)
                    span.firstColumn = x;
                span.maxAlpha = juce::jmax (span.maxAlpha, a);
            }
    return span;
}
} // namespace

TEST (ToggleLookAndFeel, SpriteFollowsTheTickOnlyAndSitsAtTheCorner)
{
    ToggleFixture fixture;
    struct Case { bool ticked, enabled, highlighted, down; };
    // Highlight, press and enabled state vary across the cases, but only the tick should choose
    // the frame.
    for (auto c : { Case { false, true, false, false }, Case { true, true, false, false },
                    Case { false, true, true, true }, Case { true, true, true, false },
                    Case { true, false, false, true }, Case { false, false, true, false } })
    {
        SCOPED_TRACE (::testing::Message() << c.ticked << c.enabled << c.highlighted << c.down);
        fixture.toggle.setToggleState (c.ticked, juce::dontSendNotification);
        fixture.toggle.setEnabled (c.enabled);
        const auto image = fixture.draw (c.highlighted, c.down);
        const int sprite = c.ticked ? 1 : 0;
        EXPECT_EQ (indexAt (image, 0, 0, spriteTag), sprite);
        EXPECT_EQ (indexAt (image, 25, 23, spriteTag), sprite);
        // Column 26 stays transparent, so the sprite ends by column 25.
        EXPECT_EQ (image.getPixelAt (26, 12).getAlpha(), 0);
    }
}

// For a 24-pixel-high toggle the tick is 16.5 wide, rounded to 16, so the
// text box starts at 16 + 14 = 30.
TEST (ToggleLookAndFeel, TextStartsFourteenPixelsAfterTheTick)
{
    ToggleFixture fixture;
    // Starting at column 26 skips the sprite, so only text pixels are found.
    const auto span = textSpan (fixture.draw (false, false), 26);
    ASSERT_GE (span.firstColumn, 0) << "no text drawn";
    EXPECT_GE (span.firstColumn, 30);
    // Two columns of slack for blank space a glyph may leave before its first drawn pixel.
    EXPECT_LE (span.firstColumn, 32);
}

TEST (ToggleLookAndFeel, DisabledTextIsHalfOpaqueAndTheLedIsNot)
{
    ToggleFixture fixture;
    fixture.toggle.setToggleState (true, juce::dontSendNotification);
    const int enabledAlpha = textSpan (fixture.draw (false, false), 26).maxAlpha;
    fixture.toggle.setEnabled (false);
    const auto image = fixture.draw (false, false);

    EXPECT_EQ (enabledAlpha, 255);
    // Half-opaque text peaks near 128, and the lower bound rules out text that faded much further
    // or vanished.
    EXPECT_LE (textSpan (image, 26).maxAlpha, 128);
    EXPECT_GT (textSpan (image, 26).maxAlpha, 100);
    // The ticked LED's centre still shows frame 1 while the toggle is disabled.
    EXPECT_EQ (indexAt (image, 12, 12, spriteTag), 1);
}

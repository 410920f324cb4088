#include "ToggleLookAndFeel.h"

#include <BinaryData.h>

ToggleLookAndFeel::ToggleLookAndFeel()
    : ToggleLookAndFeel (juce::ImageCache::getFromMemory (BinaryData::toggle_leds_png, BinaryData::toggle_leds_pngSize))
{
}

ToggleLookAndFeel::ToggleLookAndFeel (juce::Image tickStripImage)
    : tickStrip (std::move (tickStripImage))
{
}

ToggleLookAndFeel::~ToggleLookAndFeel() = default;

// The V4 drawing, except that the text starts 14 pixels after the tick width
// rather than 10, clear of the LED sprite.
void ToggleLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                                          bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const auto fontSize = juce::jmin (15.0f, (float) button.getHeight() * 0.75f);
    const auto tickWidth = fontSize * 1.1f;

    drawTickBox (g, button, 4.0f, ((float) button.getHeight() - tickWidth) * 0.5f, tickWidth, tickWidth,
                 button.getToggleState(), button.isEnabled(),
                 shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

    g.setColour (button.findColour (juce::ToggleButton::textColourId));
    g.setFont (fontSize);

    if (! button.isEnabled())
        g.setOpacity (0.5f);

    g.drawFittedText (button.getButtonText(),
                      button.getLocalBounds().withTrimmedLeft (juce::roundToInt (tickWidth) + textGap)
                                             .withTrimmedRight (2),
                      juce::Justification::centredLeft, 10);
}

// The sprite always sits unscaled at the button's top-left corner; hover,
// press and enablement do not change it.
void ToggleLookAndFeel::drawTickBox (juce::Graphics& g, juce::Component&, float, float, float, float,
                                     bool ticked, bool, bool, bool)
{
    const auto sprite = tickStrip.getClippedImage ({ 0, ticked ? spriteSize : 0, spriteSize, spriteSize });
    if (sprite.isValid())
        g.drawImageAt (sprite, 0, 0);
}

#include "KnobLookAndFeel.h"

#include <BinaryData.h>

namespace
{
void drawFrame (juce::Graphics& g, const juce::Image& strip, juce::Rectangle<int> frame, int y)
{
    const auto image = strip.getClippedImage (frame);
    if (image.isValid())
        g.drawImageAt (image, 0, y);
}
} // namespace

KnobLookAndFeel::KnobLookAndFeel()
    : KnobLookAndFeel (juce::ImageCache::getFromMemory (BinaryData::knob_strip_png, BinaryData::knob_strip_pngSize),
                       juce::ImageCache::getFromMemory (BinaryData::arc_strip_png, BinaryData::arc_strip_pngSize))
{
}

KnobLookAndFeel::KnobLookAndFeel (juce::Image knobStripImage, juce::Image arcStripImage)
    : knobStrip (std::move (knobStripImage))
{
    frameSize = knobStrip.getWidth();
    // A strip that failed to decode has no frames; -1 marks "draw nothing"
    // instead of dividing by its zero width.
    lastFrameIndex = frameSize > 0 ? (double) (knobStrip.getHeight() / frameSize - 1) : -1.0;
    knobFrame = { 0, 0, frameSize, frameSize };
    arcStrip = std::move (arcStripImage);
    arcFrame = { 0, 0, frameSize, arcStrip.getHeight() / framesPerStrip };
}

KnobLookAndFeel::~KnobLookAndFeel() = default;

// Linear in the value, truncated, so the last frame shows only at the maximum.
// The proportion is clamped first: a value outside the range or an empty range
// (NaN) must not turn into an out-of-range integer.
int KnobLookAndFeel::frameIndexFor (const juce::Slider& slider) const
{
    const double span = slider.getMaximum() - slider.getMinimum();
    const double proportion = (slider.getValue() - slider.getMinimum()) / span;
    const double clamped = proportion >= 0.0 ? juce::jmin (proportion, 1.0) : 0.0;
    return (int) (clamped * lastFrameIndex);
}

void KnobLookAndFeel::drawRotarySlider (juce::Graphics& g, int, int, int, int, float, float, float,
                                        juce::Slider& slider)
{
    if (lastFrameIndex < 0.0)
        return;

    const int index = frameIndexFor (slider);
    arcFrame.setY (index * arcFrame.getHeight());
    drawFrame (g, arcStrip, arcFrame, 0);
    knobFrame.setY (index * frameSize);
    drawFrame (g, knobStrip, knobFrame, knobOffsetY);
}

#pragma once
// Small images for the editor tests: every frame or sprite is filled with a
// colour that encodes its index, so a snapshot tells which one was drawn.
#include <juce_gui_basics/juce_gui_basics.h>

namespace editor_test
{
inline juce::Colour indexColour (int index, juce::uint8 tag)
{
    return juce::Colour ((juce::uint8) index, tag, (juce::uint8) 0x5a, (juce::uint8) 0xff);
}

inline juce::Image indexedStrip (int width, int frameHeight, int frames, juce::uint8 tag)
{
    juce::Image strip (juce::Image::ARGB, width, frameHeight * frames, true, juce::SoftwareImageType());
    juce::Graphics g (strip);
    for (int i = 0; i < frames; ++i)
    {
        g.setColour (indexColour (i, tag));
        g.fillRect (0, i * frameHeight, width, frameHeight);
    }
    return strip;
}

inline juce::Image snapshotOf (juce::Component& c)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
}

// The index a pixel encodes, or -1 when it is not a frame of the tagged strip.
inline int indexAt (const juce::Image& image, int x, int y, juce::uint8 tag)
{
    const auto c = image.getPixelAt (x, y);
    if (c.getAlpha() != 0xff || c.getGreen() != tag || c.getBlue() != 0x5a)
        return -1;
    return c.getRed();
}
} // namespace editor_test

#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Draws a rotary dial from two film strips of 128 frames: the value arc and,
// 6 pixels lower, the knob with its pointer. Frames are drawn unscaled at the
// slider's own top-left corner, whatever area the slider offers.
class KnobLookAndFeel : public juce::LookAndFeel_V4
{
public:
    // Uses the strips compiled into the plug-in.
    KnobLookAndFeel();
    // Uses the given strips: the knob strip is one column of square frames,
    // the arc strip holds the same number of frames.
    KnobLookAndFeel (juce::Image knobStripImage, juce::Image arcStripImage);
    ~KnobLookAndFeel() override;

    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPosProportional, float rotaryStartAngle,
                           float rotaryEndAngle, juce::Slider&) override;

    static constexpr int framesPerStrip = 128;
    static constexpr int knobOffsetY = 6;

private:
    int frameIndexFor (const juce::Slider&) const;

    juce::Image knobStrip;
    juce::Image arcStrip;
    juce::Rectangle<int> knobFrame;
    juce::Rectangle<int> arcFrame;
    int frameSize = 0;
    double lastFrameIndex = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KnobLookAndFeel)
};

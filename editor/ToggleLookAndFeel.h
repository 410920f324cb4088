#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Draws a toggle button's tick box as an LED sprite (unlit or lit) and its
// text a little further from the LED than the V4 look does.
class ToggleLookAndFeel : public juce::LookAndFeel_V4
{
public:
    // Uses the sprites compiled into the plug-in.
    ToggleLookAndFeel();
    // Uses the given column of 26 x 26 sprites: 0 unlit, 1 lit.
    explicit ToggleLookAndFeel (juce::Image tickStripImage);
    ~ToggleLookAndFeel() override;

    void drawToggleButton (juce::Graphics&, juce::ToggleButton&,
                           bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawTickBox (juce::Graphics&, juce::Component&, float x, float y, float w, float h,
                      bool ticked, bool isEnabled,
                      bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    static constexpr int spriteSize = 26;
    static constexpr int textGap = 14;

private:
    juce::Image tickStrip;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ToggleLookAndFeel)
};

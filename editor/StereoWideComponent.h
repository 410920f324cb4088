#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The stereo widener's amount as two handles placed mirror-symmetrically
// about the control's centre: the further apart, the larger the value. Either
// handle can be dragged; the other follows in mirror image.
class StereoWideComponent : public juce::Slider
{
public:
    // Uses the track and handle images compiled into the plug-in.
    StereoWideComponent();
    // Uses the given images: a background for the whole control and one disc
    // drawn at both handles.
    StereoWideComponent (juce::Image trackImageToUse, juce::Image handleImageToUse);
    ~StereoWideComponent() override;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    void updateHandlePositions();
    juce::Rectangle<int> getHandleBounds (juce::Point<int> centre) const;

    juce::Point<int> getLeftHandle() const noexcept { return leftHandle; }
    juce::Point<int> getRightHandle() const noexcept { return rightHandle; }

private:
    double handleTravel() const;
    bool takeHandleAt (juce::Point<int> position);

    juce::Image trackImage;
    juce::Image handleImage;
    juce::Point<int> dragStartLeft;
    juce::Point<int> dragStartRight;
    juce::Point<int> leftHandle;
    juce::Point<int> rightHandle;
    int handleRadius = 0;
    juce::Point<int> lastMousePosition;
    bool draggingRightHandle = false;
    bool isDragging = false;

    // Brackets a drag as one host gesture: the overridden mouse handlers skip
    // the slider's own drag notifications, which the parameter attachment
    // turns into begin and end of an edit.
    std::unique_ptr<juce::Slider::ScopedDragNotification> dragGesture;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StereoWideComponent)
};

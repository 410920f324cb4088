#include "StereoWideComponent.h"

#include <BinaryData.h>

StereoWideComponent::StereoWideComponent()
    : StereoWideComponent (juce::ImageCache::getFromMemory (BinaryData::stereo_track_png, BinaryData::stereo_track_pngSize),
                           juce::ImageCache::getFromMemory (BinaryData::stereo_handle_png, BinaryData::stereo_handle_pngSize))
{
}

StereoWideComponent::StereoWideComponent (juce::Image trackImageToUse, juce::Image handleImageToUse)
{
    setSize (254, 100);
    trackImage = std::move (trackImageToUse);
    handleImage = std::move (handleImageToUse);
    handleRadius = getHeight() / 4;
    setSliderStyle (juce::Slider::LinearHorizontal);
    setRange (0.0, 12.0, 0.5);
    isDragging = false;
}

StereoWideComponent::~StereoWideComponent() = default;

// How far each handle moves between the two ends of the range.
double StereoWideComponent::handleTravel() const
{
    return getWidth() * 0.5 - 2 * handleRadius;
}

// At the start of the range the two handle squares meet at the centre line;
// at the end they touch the control's edges. The proportion is clamped so an
// empty range (NaN) or a stray value cannot produce an out-of-range integer.
void StereoWideComponent::updateHandlePositions()
{
    const auto range = getRange();
    const double proportion = (getValue() - range.getStart()) / range.getLength();
    const double clamped = proportion >= 0.0 ? juce::jmin (proportion, 1.0) : 0.0;
    const int offset = (int) (clamped * handleTravel());
    const float w = (float) getWidth();
    const int y = (int) ((float) getHeight() * 0.5f);

    leftHandle = { (int) (w * 0.5f - (float) handleRadius - (float) offset), y };
    rightHandle = { (int) (w * 0.5f + (float) handleRadius + (float) offset), y };
}

juce::Rectangle<int> StereoWideComponent::getHandleBounds (juce::Point<int> centre) const
{
    return { centre.x - handleRadius, centre.y - handleRadius, 2 * handleRadius, 2 * handleRadius };
}

void StereoWideComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xffefefef));
    setAlpha (isEnabled() ? 1.0f : 0.5f);
    updateHandlePositions();

    const auto placement = juce::RectanglePlacement::fillDestination;
    g.drawImageWithin (trackImage, 0, 0, getWidth(), getHeight(), placement);
    for (auto centre : { leftHandle, rightHandle })
    {
        const auto square = getHandleBounds (centre);
        g.drawImageWithin (handleImage, square.getX(), square.getY(), square.getWidth(), square.getHeight(), placement);
    }
}

void StereoWideComponent::resized() {}

bool StereoWideComponent::takeHandleAt (juce::Point<int> position)
{
    if (getHandleBounds (leftHandle).contains (position))
        draggingRightHandle = false;
    else if (getHandleBounds (rightHandle).contains (position))
        draggingRightHandle = true;
    else
        return false;

    return true;
}

void StereoWideComponent::mouseDown (const juce::MouseEvent& e)
{
    if (! isEnabled() || isDragging)
        return;

    const auto position = e.getMouseDownPosition();
    dragStartLeft = leftHandle;
    dragStartRight = rightHandle;
    lastMousePosition = position;

    if (! takeHandleAt (position))
        return;

    isDragging = true;
    // A press that arrives before the last drag's queued end continues that
    // gesture, so gestures never nest and no change falls between two.
    if (dragGesture == nullptr)
        dragGesture = std::make_unique<juce::Slider::ScopedDragNotification> (*this);
}

// The drag positions add up the mouse movement and are clamped at every step,
// so movement past a limit is not remembered. Only the left one gives the value.
void StereoWideComponent::mouseDrag (const juce::MouseEvent& e)
{
    if (! isDragging)
        return;

    const int d = draggingRightHandle ? lastMousePosition.x - e.x : e.x - lastMousePosition.x;
    const float w = (float) getWidth();
    const float r = (float) handleRadius;

    dragStartLeft.x = juce::jmax (dragStartLeft.x + d, handleRadius);
    dragStartLeft.x = (int) juce::jmin ((float) dragStartLeft.x, w * 0.5f - r - 0.5f);
    dragStartRight.x = (int) juce::jmax ((float) (dragStartRight.x - d), w * 0.5f + r);
    dragStartRight.x = (int) juce::jmin ((float) dragStartRight.x, w - r - 0.5f);
    lastMousePosition = { e.x, e.y };

    const auto range = getRange();
    const double value = range.getEnd() - range.getLength() * (dragStartLeft.x - handleRadius) / handleTravel();
    setValue ((float) value, juce::sendNotificationAsync);
    repaint();
}

// The value reaches the attachment asynchronously, so the end of the gesture
// is queued behind those updates rather than sent at once; otherwise the host
// could see the last value after the edit had ended.
void StereoWideComponent::mouseUp (const juce::MouseEvent&)
{
    if (! isDragging)
        return;

    isDragging = false;
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<StereoWideComponent> (this)] {
        if (safeThis != nullptr && ! safeThis->isDragging)
            safeThis->dragGesture.reset();
    });
}

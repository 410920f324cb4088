/*
 * Implements the message overlay: a fixed layout of a title, read-only scrolling text, an OK
 * button and a Go To URL button, drawn over a painted icon. showMessage fills in the texts and
 * picks the icon from messageType. It keeps the address only if isOpenableUrl accepts it, then
 * shows the overlay. buttonClicked hides the overlay through hideOverlay; for Go To URL it also
 * hands the stored address to openUrl and clears it. OK holds keyboard focus only while the
 * overlay is visible.
 */
#include "MessageOverlay.h"

namespace
{
const juce::Colour backgroundColour { 0xf0202020 };
const juce::Colour warningColour { 0xffffff00 };
const juce::Colour informationColour { 0xff008000 };
const juce::Colour markColour { 0xff000000 };

// The triangle is stored 24 pixels lower than it is drawn.
constexpr float iconLift = -24.0f;

// Rejects a string that contains a space, a control character (code 32 or below) or DEL, while
// characters above 127 pass, so an address containing a space or line break is never offered to Go
// To URL.
bool hasOnlyPrintableCharacters (const juce::String& text)
{
    for (auto c : text)
        if (c <= 0x20 || c == 0x7f)
            return false;
    return true;
}
} // namespace

MessageComponent::MessageComponent()
{
    okButton = std::make_unique<juce::TextButton>();
    addAndMakeVisible (okButton.get());
    okButton->setButtonText (juce::translate ("OK"));
    okButton->addListener (this);
    // The pixel layout is fixed for 568 x 450; resized() is empty, so nothing moves if the size
    // changes.
    okButton->setBounds (192, 356, 150, 40);

    messageText = std::make_unique<juce::TextEditor>();
    addAndMakeVisible (messageText.get());
    messageText->setMultiLine (true, true);
    messageText->setReturnKeyStartsNewLine (true);
    messageText->setReadOnly (true);
    messageText->setScrollbarsShown (true);
    messageText->setCaretVisible (false);
    messageText->setPopupMenuEnabled (true);
    messageText->setText (juce::translate ("An Error Occurred.  Here's some other text."));
    messageText->setBounds (56, 104, 464, 228);

    titleLabel = std::make_unique<juce::Label> (juce::String(), juce::translate ("An Error Occurred"));
    addAndMakeVisible (titleLabel.get());
    titleLabel->setFont (juce::Font (24.0f, juce::Font::bold));
    titleLabel->setJustificationType (juce::Justification::centredLeft);
    titleLabel->setEditable (false, false, false);
    titleLabel->setBounds (128, 24, 392, 40);

    goToUrlButton = std::make_unique<juce::TextButton>();
    addAndMakeVisible (goToUrlButton.get());
    goToUrlButton->setButtonText (juce::translate ("Go To URL"));
    goToUrlButton->addListener (this);
    goToUrlButton->setBounds (360, 356, 150, 40);

    setSize (568, 450);

    // Set after the initial text, so only the messages use it.
    messageText->setFont (juce::Font (20.0f, juce::Font::plain));

    messageType = 0;
    // The apex is at (81, 26) and the base at y 104; drawn 24 pixels higher, the triangle spans y
    // 2 to 80, and the exclamation bar from x 76 to 86 is centred on the apex's x of 81.
    iconPath.startNewSubPath (81.0f, 26.0f);
    iconPath.lineTo (125.0f, 104.0f);
    iconPath.lineTo (37.0f, 104.0f);
    iconPath.closeSubPath();

    goToUrlButton->setVisible (false);
    url = {};
}

MessageComponent::~MessageComponent()
{
    okButton.reset();
    messageText.reset();
    titleLabel.reset();
    goToUrlButton.reset();
}

void MessageComponent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);

    if (messageType == 0)
    {
        g.setColour (warningColour);
        g.fillPath (iconPath, juce::AffineTransform::translation (0.0f, iconLift));
        g.setColour (markColour);
        g.fillRect (76, 26, 10, 25);
        g.fillEllipse (76.0f, 58.0f, 10.0f, 10.0f);
    }
    else
    {
        g.setColour (informationColour);
        // The circle's centre is (80, 45); the mark's bar and dot span x 75 to 85, centred on x
        // 80.
        g.fillEllipse (45.0f, 10.0f, 70.0f, 70.0f);
        g.setColour (markColour);
        g.fillRect (75, 43, 10, 20);
        g.fillEllipse (75.0f, 26.0f, 10.0f, 10.0f);
    }
}

void MessageComponent::resized() {}

void MessageComponent::showMessage (juce::String title, juce::String message, int newMessageType, juce::String newUrl)
{
    if (isVisible())
        return;

    messageType = newMessageType;
    titleLabel->setText (title, juce::dontSendNotification);
    messageText->setText (message, false);

    // Each message brings its own address (or none), so "Go To URL" never
    // opens the address of an earlier message.
    url = isOpenableUrl (newUrl) ? newUrl : juce::String();
    goToUrlButton->setVisible (url.isNotEmpty());

    setVisible (true);
    okButton->setWantsKeyboardFocus (true);
}

void MessageComponent::buttonClicked (juce::Button* button)
{
    if (button == okButton.get())
    {
        hideOverlay();
    }
    else if (button == goToUrlButton.get())
    {
        // The overlay is hidden even when openUrl is empty; afterwards the address and button are
        // reset, so nothing is left over for the next message.
        hideOverlay();
        if (url.isNotEmpty() && openUrl)
            openUrl (juce::URL (url));
        url = {};
        goToUrlButton->setVisible (false);
    }
}

void MessageComponent::hideOverlay()
{
    if (! isVisible())
        return;
    setVisible (false);
    okButton->setWantsKeyboardFocus (false);
}

bool MessageComponent::isOpenableUrl (const juce::String& address)
{
    if (address.isEmpty() || ! hasOnlyPrintableCharacters (address))
        return false;
    const juce::URL parsed (address);
    const auto scheme = parsed.getScheme().toLowerCase();
    return (scheme == "http" || scheme == "https")
        && address.startsWithIgnoreCase (scheme + "://")
        && parsed.getDomain().isNotEmpty();
}

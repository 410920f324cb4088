// The message overlay: its children, its hidden/shown sequence, the
// "Go To URL" address handling and its icons.
#include <vector>

#include "EditorFixture.h"
#include "MessageOverlay.h"

namespace
{
// The overlay's children by their place in its z-order, as the accessors below read them.
enum OverlayChild { okButtonZ, messageTextZ, titleLabelZ, goToUrlButtonZ };

class MessageOverlay : public ::testing::Test
{
protected:
    MessageOverlay()
    {
        // Replaces the opener so the addresses are recorded with their parameters instead of being
        // opened.
        overlay.openUrl = [this] (const juce::URL& u) { opened.push_back (u.toString (true)); };
    }

    juce::Button& ok() { return *dynamic_cast<juce::Button*> (overlay.getChildComponent (okButtonZ)); }
    juce::Button& goToUrl() { return *dynamic_cast<juce::Button*> (overlay.getChildComponent (goToUrlButtonZ)); }
    juce::Label& title() { return *dynamic_cast<juce::Label*> (overlay.getChildComponent (titleLabelZ)); }
    juce::TextEditor& text() { return *dynamic_cast<juce::TextEditor*> (overlay.getChildComponent (messageTextZ)); }

    // Takes a fresh snapshot on every call, so each reading reflects the current message.
    juce::Colour pixelAt (int x, int y)
    {
        return overlay.createComponentSnapshot (overlay.getLocalBounds()).getPixelAt (x, y);
    }

    MessageComponent overlay;
    std::vector<juce::String> opened;
};

using OverlayInEditor = EditorFixture;
} // namespace

TEST_F (MessageOverlay, ChildrenAreInPlaceAndTheUrlButtonStartsHidden)
{
    EXPECT_EQ (overlay.getBounds(), juce::Rectangle<int> (0, 0, 568, 450));
    ASSERT_EQ (overlay.getNumChildComponents(), 4);
    EXPECT_EQ (ok().getBounds(), juce::Rectangle<int> (192, 356, 150, 40));
    EXPECT_EQ (ok().getButtonText(), "OK");
    EXPECT_EQ (text().getBounds(), juce::Rectangle<int> (56, 104, 464, 228));
    // The text shown before any message arrives.
    EXPECT_EQ (text().getText(), "An Error Occurred.  Here's some other text.");
    EXPECT_TRUE (text().isReadOnly());
    EXPECT_TRUE (text().isMultiLine());
    EXPECT_FLOAT_EQ (text().getFont().getHeight(), 20.0f);
    EXPECT_EQ (title().getBounds(), juce::Rectangle<int> (128, 24, 392, 40));
    EXPECT_EQ (title().getText(), "An Error Occurred");
    EXPECT_TRUE (title().getFont().isBold());
    EXPECT_FLOAT_EQ (title().getFont().getHeight(), 24.0f);
    EXPECT_EQ (goToUrl().getBounds(), juce::Rectangle<int> (360, 356, 150, 40));
    EXPECT_EQ (goToUrl().getButtonText(), "Go To URL");
    EXPECT_FALSE (goToUrl().isVisible());
    // Every child is left unnamed.
    for (auto* c : overlay.getChildren())
        EXPECT_EQ (c->getName(), "");
}

TEST_F (MessageOverlay, AMessageWhileOneShowsIsDroppedAndOkHides)
{
    // Starts hidden so that the first showMessage is taken.
    overlay.setVisible (false);
    overlay.showMessage ("First", "first text", 0, {});
    EXPECT_TRUE (overlay.isVisible());
    EXPECT_TRUE (ok().getWantsKeyboardFocus());
    // Arrives while the first message is visible, so it is dropped whole: title, text and address.
    overlay.showMessage ("Second", "second text", 1, "https://example.com");
    EXPECT_EQ (title().getText(), "First");
    EXPECT_EQ (text().getText(), "first text");
    EXPECT_FALSE (goToUrl().isVisible());

    overlay.buttonClicked (&ok());
    EXPECT_FALSE (overlay.isVisible());
    // The OK button wants keyboard focus only while a message is shown.
    EXPECT_FALSE (ok().getWantsKeyboardFocus());
    EXPECT_EQ (title().getText(), "First"); // kept until the next message

    overlay.showMessage ("Third", "third text", 1, {});
    EXPECT_TRUE (overlay.isVisible());
    EXPECT_EQ (title().getText(), "Third");
    // Nothing shown so far has opened an address.
    EXPECT_TRUE (opened.empty());
}

TEST_F (MessageOverlay, EveryMessageBringsItsOwnAddressOrNone)
{
    overlay.showMessage ("Update", "see the site", 1, "https://example.com/update");
    EXPECT_TRUE (goToUrl().isVisible());
    // OK hides the overlay without opening the address.
    overlay.buttonClicked (&ok());
    EXPECT_TRUE (opened.empty());

    // An earlier message's address is never offered again.
    overlay.showMessage ("Plain", "no address", 1, {});
    EXPECT_FALSE (goToUrl().isVisible());
    // Clicking the hidden button opens nothing but still hides the overlay.
    overlay.buttonClicked (&goToUrl());
    EXPECT_TRUE (opened.empty());
    EXPECT_FALSE (overlay.isVisible());

    overlay.showMessage ("Again", "with address", 0, "http://example.org/a?b=c");
    // Opens the address exactly as given, then hides both the overlay and the button.
    overlay.buttonClicked (&goToUrl());
    EXPECT_EQ (opened, std::vector<juce::String> { "http://example.org/a?b=c" });
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_FALSE (goToUrl().isVisible());

    overlay.showMessage ("After", "none", 0, {});
    EXPECT_FALSE (goToUrl().isVisible());
}

TEST_F (MessageOverlay, OnlyWellFormedWebAddressesAreOffered)
{
    struct Case { const char* address; bool openable; };
    const Case cases[] = {
        { "https://example.com", true },
        { "http://example.com/help?topic=1", true },
        { "HTTPS://EXAMPLE.COM/", true },
        { "", false },
        { "example.com", false },
        { "javascript:alert(1)", false },
        { "file:///etc/passwd", false },
        { "ftp://example.com/file", false },
        { "http://", false },
        { "http:/example.com", false },
        { "https://exa mple.com", false },
        { " https://example.com", false },
        { "https://example.com\n", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.address);
        EXPECT_EQ (MessageComponent::isOpenableUrl (c.address), c.openable);
        // Each case shows a new message, and the click below hides the overlay, so the next
        // showMessage is not dropped.
        overlay.showMessage ("t", "m", 1, c.address);
        EXPECT_EQ (goToUrl().isVisible(), c.openable);
        overlay.buttonClicked (&goToUrl());
    }
    // Three cases are openable, so exactly three addresses were opened.
    EXPECT_EQ (opened.size(), 3u);
}

TEST_F (MessageOverlay, TypeZeroShowsTheWarningTriangleOthersTheInformationCircle)
{
    struct Case { int type; juce::uint32 icon; };
    // Type 0 expects one icon colour, and every other type, including 7 and -1, expects the other
    // colour.
    for (auto c : { Case { 0, 0xffffff00 }, Case { 1, 0xff008000 }, Case { 7, 0xff008000 }, Case { -1, 0xff008000 } })
    {
        SCOPED_TRACE (c.type);
        // Hiding first keeps each new message from being dropped.
        overlay.setVisible (false);
        overlay.showMessage ("t", "m", c.type, {});
        EXPECT_EQ (pixelAt (100, 70).getARGB(), c.icon); // inside both icons
    }
    const auto background = pixelAt (10, 440);
    // The backdrop is translucent, with red within 1 of 0x20.
    EXPECT_EQ (background.getAlpha(), 0xf0);
    EXPECT_NEAR (background.getRed(), 0x20, 1);
}

TEST_F (OverlayInEditor, AVisibleMessageTakesTheClicksOverThePage)
{
    auto& window = openEditor();
    // Hit tests consider only visible components, so the window must be shown.
    window.setVisible (true); // hit tests look only at visible components
    auto* overlay = dynamic_cast<MessageComponent*> (window.getChildComponent (1));
    ASSERT_NE (overlay, nullptr);
    // A point inside the reset button, offset by the 30-pixel tab bar above the page.
    const juce::Point<int> overReset { 344 + 10, 30 + 376 + 10 };
    EXPECT_EQ (window.getComponentAt (overReset), &child<juce::TextButton> (resetButtonZ));

    window.showMessage ("Title", "Text", 0, {});
    EXPECT_TRUE (overlay->isVisible());
    // While visible, the full-size overlay takes hits that would otherwise reach the page.
    EXPECT_EQ (window.getComponentAt (overReset), overlay);

    overlay->buttonClicked (dynamic_cast<juce::Button*> (overlay->getChildComponent (okButtonZ)));
    // Once OK hides the overlay, clicks at the same point reach the page again.
    EXPECT_EQ (window.getComponentAt (overReset), &child<juce::TextButton> (resetButtonZ));
}

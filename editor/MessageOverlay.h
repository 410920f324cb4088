#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

// An overlay over the whole editor window that shows one message at a time:
// an icon, a title, a text, "OK" and, for messages that carry an address,
// "Go To URL". Hidden until a caller asks for a message; while visible it
// takes every click over the window.
class MessageComponent : public juce::Component,
                         public juce::Button::Listener
{
public:
    MessageComponent();
    ~MessageComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

    // Ignored while a message is already showing: the first one stays.
    void showMessage (juce::String title, juce::String message, int messageType, juce::String url);

    // Whether "Go To URL" may open this address: only well-formed http and
    // https addresses go to the browser.
    static bool isOpenableUrl (const juce::String& address);

    // Opens an address for "Go To URL"; the system's browser by default.
    // Tests replace it so that no browser is started.
    std::function<void (const juce::URL&)> openUrl = [] (const juce::URL& u) { u.launchInDefaultBrowser(); };

private:
    void hideOverlay();

    int messageType = 0; // 0: warning triangle, anything else: information circle
    juce::Path iconPath;
    juce::String url;

    std::unique_ptr<juce::TextButton> okButton;
    std::unique_ptr<juce::TextEditor> messageText;
    std::unique_ptr<juce::Label> titleLabel;
    std::unique_ptr<juce::TextButton> goToUrlButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MessageComponent)
};

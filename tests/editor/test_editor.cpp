// The plug-in window: its tab and overlay, the shared tooltip window, the
// forwarders to the settings page, closing, and a processor without engine.
#include <set>
#include <vector>

#include "EditorFixture.h"
#include "instances.h"

namespace
{
using EditorWindow = EditorFixture;

// Samples every third pixel in both directions and counts distinct ARGB values. A 568 by 450 image
// gives 190 by 150, or 28500 samples. A single flat fill would count 1, so the count separates a
// painted window from a blank one.
int countDistinctColours (const juce::Image& image)
{
    std::set<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); y += 3)
        for (int x = 0; x < image.getWidth(); x += 3)
            colours.insert (image.getPixelAt (x, y).getARGB());
    return static_cast<int> (colours.size());
}
} // namespace

TEST_F (EditorWindow, IsOneSettingsTabBelowAHiddenOverlay)
{
    auto& window = openEditor();
    EXPECT_EQ (window.getBounds(), juce::Rectangle<int> (0, 0, 568, 450));
    EXPECT_FALSE (window.isResizable());
    // Asserted before any lookup by index, because tabs() reads child 0 and the overlay is read as
    // child 1 below.
    ASSERT_EQ (window.getNumChildComponents(), 2);

    auto& t = tabs();
    EXPECT_EQ (t.getBounds(), juce::Rectangle<int> (0, 0, 568, 450));
    EXPECT_EQ (t.getOrientation(), juce::TabbedButtonBar::TabsAtTop);
    EXPECT_EQ (t.getTabBarDepth(), 30);
    ASSERT_EQ (t.getNumTabs(), 1);
    EXPECT_EQ (t.getTabNames()[0], "Settings");
    EXPECT_EQ (t.getTabBackgroundColour (0), juce::Colour (0xffd3d3d3));
    EXPECT_EQ (t.getCurrentTabIndex(), 0);
    // The page starts below the 30-pixel tab bar, so it keeps 450 - 30 = 420 rows.
    EXPECT_EQ (page().getBounds(), juce::Rectangle<int> (0, 30, 568, 420));

    auto* overlay = dynamic_cast<MessageComponent*> (window.getChildComponent (1));
    ASSERT_NE (overlay, nullptr);
    EXPECT_EQ (overlay->getBounds(), juce::Rectangle<int> (0, 0, 568, 450));
    EXPECT_FALSE (overlay->isVisible());
    EXPECT_FALSE (window.areTooltipsEnabled());
}

TEST_F (EditorWindow, SnapshotIsTheFullWindowAndNotBlank)
{
    auto& window = openEditor();
    const auto snapshot = window.createComponentSnapshot (window.getLocalBounds());
    EXPECT_EQ (snapshot.getWidth(), 568);
    EXPECT_EQ (snapshot.getHeight(), 450);
    // Far more than 50 colours is expected from the artwork, text and controls together.
    EXPECT_GT (countDistinctColours (snapshot), 50);

    // For looking at the window by eye: TOVAN_SNAPSHOT_DIR names a folder.
    const auto folder = juce::SystemStats::getEnvironmentVariable ("TOVAN_SNAPSHOT_DIR", {});
    // A relative path is ignored, so the PNG is written only to an absolute folder.
    if (folder.isNotEmpty() && juce::File::isAbsolutePath (folder))
    {
        juce::FileOutputStream out (juce::File (folder).getChildFile ("editor.png"));
        // A JUCE FileOutputStream on an existing file starts at its end. Rewinding and truncating
        // stops an older, longer editor.png from leaving trailing bytes.
        out.setPosition (0);
        out.truncate();
        juce::PNGImageFormat().writeImageToStream (snapshot, out);
    }
}

TEST_F (EditorWindow, TooltipsAreSharedAndEveryNewEditorStartsThemOff)
{
    auto& first = openEditor();
    auto otherProcessor = std::make_unique<QuorvaneXarAudioProcessor>();
    std::unique_ptr<TovanAudioProcessorEditor> second;

    auto& toggle = child<juce::ToggleButton> (tooltipsToggleZ);
    toggle.setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (first.areTooltipsEnabled());

    // Built directly rather than through the fixture, so this test must call editorBeingDeleted
    // itself before deleting it.
    second.reset (dynamic_cast<TovanAudioProcessorEditor*> (otherProcessor->createEditorIfNeeded()));
    ASSERT_NE (second, nullptr);
    EXPECT_FALSE (second->areTooltipsEnabled());
    // The second window starting with tooltips off leaves the first page's toggle as it was.
    EXPECT_TRUE (toggle.getToggleState()); // the first page still shows it ticked

    // Both windows hold a share of one tooltip window.
    juce::SharedResourcePointer<SwitchableTooltipWindow> shared;
    // Three shares: the two editors and this local pointer.
    EXPECT_EQ (shared.getReferenceCount(), 3);

    toggle.setToggleState (false, juce::sendNotificationSync);
    EXPECT_FALSE (first.areTooltipsEnabled());

    // Same order as closeEditor: the processor forgets its editor, then the editor goes, then the
    // processor.
    otherProcessor->editorBeingDeleted (second.get());
    second.reset();
    otherProcessor.reset();
}

// While a tip shows, the shared window shows the next control's tip at once,
// whatever its delay; switching tooltips off must end that too. Headless,
// the tip is shown inside a parent component rather than on the desktop.
TEST_F (EditorWindow, SwitchingTooltipsOffHidesTheTipShowingAndOffersNoNewOne)
{
    openEditor();
    auto& toggle = child<juce::ToggleButton> (tooltipsToggleZ);
    juce::SharedResourcePointer<SwitchableTooltipWindow> tips;
    juce::Component host;
    host.setSize (568, 450);
    // Gives the shared tooltip window a parent, so displayTip can show it headless.
    host.addChildComponent (*tips);

    toggle.setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (tips->areTipsEnabled());
    tips->displayTip ({ 100, 100 }, "a tip");
    ASSERT_TRUE (tips->isVisible());

    toggle.setToggleState (false, juce::sendNotificationSync);
    EXPECT_FALSE (tips->areTipsEnabled());
    EXPECT_FALSE (tips->isVisible());
    // After switching off, no tip is offered for any of these three controls.
    for (auto z : { resetButtonZ, bypassButtonZ, tooltipsToggleZ })
        EXPECT_EQ (tips->getTipFor (*page().getChildComponent (z)), "") << z;
    // Detaches the shared window before the local host goes out of scope.
    host.removeChildComponent (&tips.get());
}

TEST_F (EditorWindow, ClosingRemovesTheLoggerAndReopeningWorks)
{
    // Two rounds, so opening again after a close is also checked.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE (round);
        openEditor();
        EXPECT_EQ (page().getNumChildComponents(), pageChildCount);
        closeEditor();
        // Closing must remove the logger the editor installed.
        EXPECT_EQ (juce::Logger::getCurrentLogger(), nullptr);
        EXPECT_EQ (processor->getActiveEditor(), nullptr);
    }
    juce::Logger::writeToLog ("after the window closed");
    // Written after the close, so it must not reach the log file in the fixture's temporary
    // documents folder.
    EXPECT_FALSE (documents.logFile().loadFileAsString().contains ("after the window closed"));
}

TEST_F (EditorWindow, CreateEditorTellsThePageTheLoadedProfile)
{
    // The bank sits in a sibling folder outside the maker folder, and each of its records is
    // built-in preset 1.
    processor->userProfilePath = writeSettingsFile (documents.makerFolder().getSiblingFile ("elsewhere/bank.qtmf"), 1).getFullPathName();
    // Slot 3 counts from zero, so the slot menu is expected to read "4".
    processor->userProfileSlot = 3;
    // With a built-in index of -1, the profile menu is expected to have no selection, id 0.
    processor->builtInProfileIndex = -1;
    openEditor();
    EXPECT_EQ (slotMenu().getText(), "4");
    EXPECT_TRUE (slotMenu().isEnabled());
    EXPECT_EQ (child<juce::Label> (loadedFileLabelZ).getText(), "bank.qtmf");
    EXPECT_EQ (profileMenu().getSelectedId(), 0);
}

TEST_F (EditorWindow, ForwardersReachTheSettingsPage)
{
    auto& window = openEditor();
    auto& version = child<juce::Label> (versionLabelZ);
    version.setText ("stale", juce::dontSendNotification);
    // Overwrites the stale text, which shows updateStatusLabels reaches the page's version label.
    window.updateStatusLabels();
    EXPECT_EQ (version.getText(), "v1.2");

    // Menu ids are one above the index: slot 4 becomes id 5 and profile 2 becomes id 3. Id 0 means
    // no selection, which is what clearProfileMenus leaves.
    window.showLoadedFile ({}, 4, 2);
    EXPECT_EQ (slotMenu().getSelectedId(), 5);
    EXPECT_EQ (profileMenu().getSelectedId(), 3);
    window.clearProfileMenus();
    EXPECT_EQ (slotMenu().getSelectedId(), 0);
    EXPECT_EQ (profileMenu().getSelectedId(), 0);
}

// The twenty-first processor has no engine slot: its page must not touch
// the engine, and its glow has nothing to show.
TEST_F (EditorWindow, AProcessorWithoutEngineOpensResetsAndStaysDark)
{
    std::vector<std::unique_ptr<QuorvaneXarAudioProcessor>> others;
    // The fixture's processor joins the others, so it keeps its engine slot while the pool is
    // filled.
    others.push_back (std::move (processor));
    // Adds processors until every engine slot is taken, so the next one must get slot -1.
    while (engine_active_count() < kMaxInstances)
        others.push_back (std::make_unique<QuorvaneXarAudioProcessor>());
    processor = std::make_unique<QuorvaneXarAudioProcessor>();
    ASSERT_EQ (processor->getEngineSlot(), -1);

    openEditor();
    // The meter reads zero, so after one timer tick the glow is expected fully transparent.
    processor->meterLevels[2].store (0.0f);
    page().timerCallback();
    EXPECT_EQ (child<juce::ImageButton> (glowButtonZ).getAlpha(), 0.0f);

    // A reset still selects built-in profile 0 and names it in the menu, though no engine exists.
    page().buttonClicked (&child<juce::TextButton> (resetButtonZ));
    EXPECT_EQ (processor->builtInProfileIndex, 0);
    EXPECT_EQ (profileMenu().getText(), "Master Shine");

    processor->userProfilePath = writeSettingsFile (documents.makerFolder().getChildFile ("bank.qtmf"), 1).getFullPathName();
    // Selecting slot id 1 cannot load without an engine. The slot stays -1 and the overlay's
    // message text, its child 1, reports why.
    slotMenu().setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (processor->userProfileSlot, -1);
    EXPECT_EQ (dynamic_cast<juce::TextEditor*> (editor->getChildComponent (1)->getChildComponent (1))->getText(),
               "Slot 1 could not be loaded: no engine is free.");

    // Editor first, then this processor, then the others, so each editor closes before its
    // processor is destroyed.
    closeEditor();
    processor.reset();
    others.clear();
}

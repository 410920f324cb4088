// The settings page: its children, menus, settings-file search, glow, Reset,
// profile menus, the stereo switch and showLoadedFile.
#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>
#include <vector>

#include "BuiltInProfiles.h"
#include "EditorFixture.h"
#include "editor_test_images.h"

namespace
{
using SettingsPage = EditorFixture;

// Returns the visible text of a label, any button (image, text and toggle buttons alike) or a
// combo box, trying them in that order. Every other component, such as a slider or the width
// control, gives an empty string, which is why their rows expect "".
juce::String textOf (juce::Component& c)
{
    if (auto* label = dynamic_cast<juce::Label*> (&c))
        return label->getText();
    if (auto* button = dynamic_cast<juce::Button*> (&c))
        return button->getButtonText();
    if (auto* menu = dynamic_cast<juce::ComboBox*> (&c))
        return menu->getText();
    return {};
}

// Components that are not tooltip clients read as an empty string, so an empty tooltip in a row
// stands both for "none set" and for "cannot have one".
juce::String tooltipOf (juce::Component& c)
{
    auto* client = dynamic_cast<juce::TooltipClient*> (&c);
    return client != nullptr ? client->getTooltip() : juce::String();
}

// Rounds the component's 0 to 1 alpha to a whole byte so the glow tests can compare exact
// integers; for example, an alpha of 0.6 reads as 153.
int alphaByte (const juce::Component& c)
{
    return juce::roundToInt (c.getAlpha() * 255.0f);
}

// A preset whose stereo widener is on (wanted = true) or off.
int presetWithWidener (bool on)
{
    // Scans the presets in order and returns the first whose widener bypass flag matches: bypass 0
    // counts as on. It returns -1 when no preset matches, which callers reject with ASSERT_GE
    // before using the index.
    for (int p = 0; p < kPresetCount; ++p)
        if ((enginePresets[p].sw.bypass == 0) == on)
            return p;
    return -1;
}

// Whether the live record came from the given preset: every preset has a
// description of its own, and no parameter writes it.
bool sameProfile (const EngineParams& a, const EngineParams& b)
{
    // Only the info block is compared, so a record whose parameters were changed after loading,
    // such as a drive edit, still matches the preset it came from.
    return std::memcmp (&a.info, &b.info, sizeof (a.info)) == 0;
}
} // namespace

// With the stereo parameter at 1 before the editor opens, every child of the page is checked at
// its index against an exact dynamic type, name, text, bounds, visibility, enabled state and
// tooltip. Then the page size, the initial toggle and menu states, and the running timer are
// checked.
TEST_F (SettingsPage, ChildrenInZOrderWithTheirNamesTextsBoundsAndTooltips)
{
    setParameter ("kParamXarStereoBypassed", 1.0f); // the record's widener on
    openEditor();

    // One expected child. z is its index in the page's child list, so the order of the table also
    // pins the z-order.
    struct Row
    {
        PageChild z;
        const std::type_info* type;
        const char* name;
        const char* text;
        juce::Rectangle<int> bounds;
        bool visible, enabled;
        const char* tooltip;
    };
    const auto* image = &typeid (juce::ImageButton);
    const auto* label = &typeid (juce::Label);
    const auto* slider = &typeid (juce::Slider);
    const auto* text = &typeid (juce::TextButton);
    const auto* toggle = &typeid (juce::ToggleButton);
    const auto* menu = &typeid (juce::ComboBox);
    const Row rows[] = {
        { glowButtonZ, image, "", "new button", { 163, -33, 242, 264 }, true, true, "" },
        { bypassButtonZ, image, "XAR Button", "new button", { 163, -33, 242, 264 }, true, true, "Enable or Bypass all processing" },
        { driveHintLabelZ, label, "new label", "- | +", { 51, 200, 56, 24 }, true, true, "" },
        { debugInfoLabelZ, label, "new label", "in: 2 out: 2 samps: 480", { 8, 0, 216, 40 }, false, true, "" },
        { driveDialZ, slider, "Drive Dial", "", { 32, 216, 88, 108 }, true, true, "Drive dial - add more processing" },
        { ceilingDialZ, slider, "Ceiling Dial", "", { 448, 216, 88, 108 }, true, true, "Ceiling dial - sets an arbitrary True Peak at 0" },
        { lowSliderZ, slider, "Low Slider", "", { 80, 56, 88, 108 }, true, true, "Incremental EQ for Bass amount" },
        { highSliderZ, slider, "High Slider", "", { 401, 56, 88, 108 }, true, true, "Incremental EQ for Treble amount" },
        { processingLabelZ, label, "new label", "Processing", { 32, 186, 88, 24 }, true, true, "" },
        { outputCeilingLabelZ, label, "new label", "Output Ceiling", { 432, 186, 120, 24 }, true, true, "" },
        { bassLabelZ, label, "new label", "Bass", { 80, 32, 88, 24 }, true, true, "" },
        { trebleLabelZ, label, "new label", "Treble", { 400, 32, 88, 24 }, true, true, "" },
        { loadPresetButtonZ, text, "Load Preset Button", "Load", { 168, 376, 64, 24 }, true, true, "Load an Tovan settings file" },
        { presetLabelZ, label, "Preset Label", "", { 424, 384, 160, 24 }, true, true, "" },
        { versionLabelZ, label, "", "v1.2", { 416, 376, 144, 24 }, true, true, "" },
        { stereoToggleZ, toggle, "", "Stereo Enhancement", { 209, 184, 150, 24 }, true, true, "Enable or Bypass Stereo Enhancement" },
        { profileSlotMenuZ, menu, "new combo box", "", { 496, 336, 64, 24 }, false, false, "" },
        { profileMenuZ, menu, "new combo box", "", { 216, 336, 184, 24 }, true, true, "Mastering Profile Menu" },
        { loadedFileLabelZ, label, "", "Loaded:", { 432, 336, 64, 24 }, false, true, "" },
        { profileLabelZ, label, "", "Profile:", { 144, 336, 66, 24 }, true, true, "" },
        { spareImageButtonZ, image, "new button", "new button", { 424, 376, 136, 24 }, true, true, "" },
        { stereoWideControlZ, &typeid (StereoWideComponent), "", "", { 157, 216, 254, 100 }, true, true, "Click and drag to adjust the stereo field" },
        { tooltipsToggleZ, toggle, "", "Tooltips", { 32, 376, 88, 24 }, true, true, "Show/hide tooltips" },
        { resetButtonZ, text, "", "Reset", { 344, 376, 64, 24 }, true, true, "Reset the plugin to its initial state" },
        { saveButtonZ, text, "", "Save", { 256, 376, 64, 24 }, true, true, "Save an Tovan settings file" },
        { spareLabelZ, label, "", "", { 432, 376, 128, 24 }, true, true, "" },
    };

    // Stops before the loop if the page has a different number of children, so the per-row checks
    // run only against a page of the expected shape.
    ASSERT_EQ (page().getNumChildComponents(), pageChildCount);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.z);
        auto& c = *page().getChildComponent (row.z);
        // typeid of a reference to a polymorphic object yields its dynamic type; the streamed name
        // reports the actual type on failure.
        EXPECT_TRUE (typeid (c) == *row.type) << typeid (c).name();
        EXPECT_EQ (c.getName(), row.name);
        EXPECT_EQ (textOf (c), row.text);
        EXPECT_EQ (c.getBounds(), row.bounds);
        EXPECT_EQ (c.isVisible(), row.visible);
        EXPECT_EQ (c.isEnabled(), row.enabled);
        EXPECT_EQ (tooltipOf (c), row.tooltip);
    }

    EXPECT_EQ (page().getWidth(), 568);
    EXPECT_EQ (page().getHeight(), 420);
    // The glow starts fully transparent, at alpha byte 0, and only the timer lights it.
    EXPECT_EQ (alphaByte (child<juce::ImageButton> (glowButtonZ)), 0);
    EXPECT_TRUE (child<juce::ImageButton> (bypassButtonZ).getClickingTogglesState());
    EXPECT_TRUE (child<juce::ToggleButton> (stereoToggleZ).getToggleState());
    EXPECT_FALSE (child<juce::ToggleButton> (tooltipsToggleZ).getToggleState());
    EXPECT_EQ (profileMenu().getSelectedId(), 0);
    EXPECT_EQ (slotMenu().getSelectedId(), 0);
    // The 10 ms timer drives both the glow and the syncing of controls to restored state; the
    // tests below call timerCallback directly instead of waiting for it.
    EXPECT_TRUE (page().isTimerRunning());
    EXPECT_EQ (page().getTimerInterval(), 10);
}

TEST_F (SettingsPage, DialsTakeTheParametersRangesAndOnlyTheCeilingShowsDecibels)
{
    openEditor();
    // track is an ARGB value compared with getARGB; the thumb colour is the same for all four
    // dials and is checked inline.
    struct Case { PageChild z; double minimum, maximum, interval; const char* suffix; juce::uint32 track; };
    const Case cases[] = {
        { driveDialZ, -10.0, 10.0, 0.5, "", 0xff5943a5 },
        { ceilingDialZ, -10.0, 0.0, 0.1, " dB", 0xff5943a5 },
        { lowSliderZ, -12.0, 12.0, 0.5, "", 0xff382c65 },
        { highSliderZ, -12.0, 12.0, 0.5, "", 0xff382c65 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.z);
        auto& dial = child<juce::Slider> (c.z);
        EXPECT_DOUBLE_EQ (dial.getMinimum(), c.minimum);
        EXPECT_DOUBLE_EQ (dial.getMaximum(), c.maximum);
        // 0.1 has no exact binary form, so the interval is compared within 1e-6 rather than
        // exactly.
        EXPECT_NEAR (dial.getInterval(), c.interval, 1e-6);
        EXPECT_EQ (dial.getTextValueSuffix(), c.suffix);
        EXPECT_EQ (dial.getSliderStyle(), juce::Slider::Rotary);
        EXPECT_EQ (dial.getTextBoxPosition(), juce::Slider::TextBoxBelow);
        EXPECT_EQ (dial.findColour (juce::Slider::trackColourId).getARGB(), c.track);
        EXPECT_EQ (dial.findColour (juce::Slider::thumbColourId).getARGB(), 0xff7e5debu);
        // Only the look-and-feel's type is checked, not whether the dials share one instance.
        EXPECT_NE (dynamic_cast<KnobLookAndFeel*> (&dial.getLookAndFeel()), nullptr);
    }
    EXPECT_NE (dynamic_cast<ToggleLookAndFeel*> (&child<juce::ToggleButton> (stereoToggleZ).getLookAndFeel()), nullptr);
    EXPECT_NE (dynamic_cast<ToggleLookAndFeel*> (&child<juce::ToggleButton> (tooltipsToggleZ).getLookAndFeel()), nullptr);
}

TEST_F (SettingsPage, LabelsUseTheirFontsAndJustifications)
{
    openEditor();
    struct Case { PageChild z; float height; const char* style; int justification; };
    using J = juce::Justification;
    const Case cases[] = {
        { driveHintLabelZ, 15.0f, "Bold", J::centred },
        { debugInfoLabelZ, 12.0f, "Regular", J::centredLeft },
        { processingLabelZ, 15.0f, "Regular", J::centred },
        { presetLabelZ, 15.0f, "Regular", J::topLeft },
        { versionLabelZ, 15.0f, "Regular", J::centredRight },
        { loadedFileLabelZ, 15.0f, "Regular", J::centredRight },
        { spareLabelZ, 15.0f, "Regular", J::centredLeft },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.z);
        auto& l = child<juce::Label> (c.z);
        EXPECT_FLOAT_EQ (l.getFont().getHeight(), c.height);
        EXPECT_EQ (l.getFont().getTypefaceStyle(), c.style);
        // getFlags returns the combined justification bits, compared as an int against the single
        // Justification value each label expects.
        EXPECT_EQ (l.getJustificationType().getFlags(), c.justification);
        EXPECT_FALSE (l.isEditable());
    }
}

TEST_F (SettingsPage, MenusHoldTheTwentySlotsAndTheEnabledBuiltInProfiles)
{
    openEditor();
    // The slot menu always holds 20 items: ID i + 1 with the text i + 1. ID 3 therefore shows "3",
    // and the later tests map it to slot index 2.
    ASSERT_EQ (slotMenu().getNumItems(), 20);
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_EQ (slotMenu().getItemId (i), i + 1);
        EXPECT_EQ (slotMenu().getItemText (i), juce::String (i + 1));
    }

    // The enabled built-in profiles are collected in table order. The menu must list exactly
    // these, in the same order, each with its table id and name.
    std::vector<const BuiltInProfile*> enabled;
    for (const auto& entry : builtInProfiles)
        if (entry.enabled)
            enabled.push_back (&entry);
    ASSERT_EQ (profileMenu().getNumItems(), static_cast<int> (enabled.size()));
    for (int i = 0; i < profileMenu().getNumItems(); ++i)
    {
        EXPECT_EQ (profileMenu().getItemId (i), enabled[static_cast<size_t> (i)]->id);
        EXPECT_EQ (profileMenu().getItemText (i), enabled[static_cast<size_t> (i)]->name);
    }
    // These fixed names pin the first and twentieth menu entries, so a change to the table's order
    // or enabled flags shows up here too.
    EXPECT_EQ (profileMenu().getItemText (0), "Master Shine");
    EXPECT_EQ (profileMenu().getItemText (19), "Rich Warmth");
}

TEST_F (SettingsPage, SettingsFileSearchFindsOnlyQtmfFilesInsideTheFolder)
{
    // Each case builds its tree under this folder. "outside" is a sibling of the maker folder, so
    // a link to it leads out of the searched tree.
    const auto root = documents.makerFolder().getChildFile ("search");
    const auto outside = documents.makerFolder().getParentDirectory().getChildFile ("outside");
    // juce::File::create also makes the missing parent folder.
    outside.getChildFile ("elsewhere.qtmf").create();

    struct Case
    {
        const char* what;
        std::function<void (const juce::File&)> build;
        bool found;
    };
    // The cases cover depth, a hidden file, other extensions, a directory whose name ends in
    // .qtmf, symlink cycles and a link leaving the tree. Only real .qtmf files reached inside the
    // folder count.
    const Case cases[] = {
        { "empty folder", [] (const juce::File&) {}, false },
        { "three folders deep", [] (const juce::File& f) { f.getChildFile ("a/b/c/deep.qtmf").create(); }, true },
        { "hidden file", [] (const juce::File& f) { f.getChildFile (".hidden.qtmf").create(); }, true },
        { "only tvps files", [] (const juce::File& f) {
              f.getChildFile ("one.tvps").create();
              f.getChildFile ("sub/two.tvps").create();
          }, false },
        { "a folder named x.qtmf", [] (const juce::File& f) {
              f.getChildFile ("x.qtmf/inside.txt").create();
          }, false },
        { "a symlink loop", [] (const juce::File& f) {
              f.getChildFile ("sub").createDirectory();
              // One link points at the root and one points from sub back up to it, making two
              // cycles; the search must still finish and report nothing.
              ASSERT_TRUE (f.createSymbolicLink (f.getChildFile ("loop"), true));
              ASSERT_TRUE (f.createSymbolicLink (f.getChildFile ("sub/up"), true));
          }, false },
        { "a link to a folder outside", [&outside] (const juce::File& f) {
              ASSERT_TRUE (outside.createSymbolicLink (f.getChildFile ("out"), true));
              // This confirms the link resolves, so a false result means the search did not follow
              // it out, not that the link was broken.
              ASSERT_TRUE (f.getChildFile ("out/elsewhere.qtmf").existsAsFile());
          }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The folder is wiped and recreated for each case, so files from an earlier case cannot be
        // found by a later one.
        root.deleteRecursively (false);
        root.createDirectory();
        c.build (root);
        EXPECT_EQ (MainSettingsComponent::containsSettingsFile (root), c.found);
    }
    // A folder that does not exist reports false.
    EXPECT_FALSE (MainSettingsComponent::containsSettingsFile (root.getChildFile ("missing")));
}

TEST_F (SettingsPage, AFoundSettingsFileShowsTheSlotMenuDisabledAndChangesTheLoadTooltip)
{
    // The file sits three folders deep in the maker folder, so the page's own search at open finds
    // it.
    writeSettingsFile (documents.makerFolder().getChildFile ("deep/er/still/bank.qtmf"), 3);
    openEditor();
    EXPECT_TRUE (slotMenu().isVisible());
    EXPECT_FALSE (slotMenu().isEnabled());
    EXPECT_TRUE (child<juce::Label> (loadedFileLabelZ).isVisible());
    EXPECT_EQ (child<juce::TextButton> (loadPresetButtonZ).getTooltip(),
               "Load an Tovan settings file or a Mastering Profile file");
}

// Each case primes the glow to a starting level, then ticks the page's timer by hand and records
// the alpha byte after each tick. A meter of 0.1 (-20 dB) lights the glow fully. Zero, negative
// and NaN meters light it fully as well, while a bypassed engine keeps it dark.
TEST_F (SettingsPage, GlowFollowsGainReductionThroughItsEightBitAlpha)
{
    openEditor();
    auto& glow = child<juce::ImageButton> (glowButtonZ);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* what;
        float startMeter;  // ticked once first when not 1 (1 leaves the glow dark)
        bool bypassed;
        float meter;
        std::vector<int> bytes; // the alpha byte after each tick
    };
    const Case cases[] = {
        { "-20 dB: full at once", 1.0f, false, 0.1f, { 255, 255 } },
        { "-6 dB from dark", 1.0f, false, 0.5f, { 154 } },
        { "a gain above 1 falls to zero", 0.1f, false, 99.0f, { 128, 13, 0 } },
        { "bypassed engine: dark", 0.1f, true, 0.1f, { 0 } },
        { "zero meter reads -100 dB", 1.0f, false, 0.0f, { 255 } },
        { "negative meter", 1.0f, false, -1.0f, { 255 } },
        { "NaN meter", 1.0f, false, nan, { 255 } },
    };
    // The glow reads index 2 of the processor's meter levels; the test stores values there
    // directly and calls timerCallback itself.
    auto& meter = processor->meterLevels[2];
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Every case starts unbypassed with the glow dark, then takes one tick at startMeter: 1
        // leaves it at 0 and 0.1 lights it to 255.
        setParameter ("XarBypassed", 0.0f);
        glow.setAlpha (0.0f);
        meter.store (c.startMeter);
        page().timerCallback();

        // Only now are the case's bypass state and meter applied, for the ticks under test.
        setParameter ("XarBypassed", c.bypassed ? 1.0f : 0.0f);
        meter.store (c.meter);
        std::vector<int> seen;
        for (size_t i = 0; i < c.bytes.size(); ++i)
        {
            page().timerCallback();
            seen.push_back (alphaByte (glow));
        }
        // The whole sequence is compared, so the per-tick path is checked, not just the end value.
        EXPECT_EQ (seen, c.bytes);
    }
}

TEST_F (SettingsPage, GlowDecayStopsJustAboveZero)
{
    openEditor();
    auto& glow = child<juce::ImageButton> (glowButtonZ);
    setParameter ("XarBypassed", 0.0f);
    // A -20 dB meter lights the glow to 255 in a single tick.
    processor->meterLevels[2].store (0.1f);
    page().timerCallback();
    ASSERT_EQ (alphaByte (glow), 255);

    // A meter of 1 gives no gain reduction, so the glow starts to fall: 255 - 25.5 = 229.5 after
    // the first tick.
    processor->meterLevels[2].store (1.0f);
    page().timerCallback();
    EXPECT_NEAR (alphaByte (glow), 229.5, 1.0); // a tenth of the gap per tick
    int previous = alphaByte (glow);
    // Over 200 more ticks the byte must never rise.
    for (int tick = 0; tick < 200; ++tick)
    {
        page().timerCallback();
        ASSERT_LE (alphaByte (glow), previous);
        previous = alphaByte (glow);
    }
    // The decay settles at byte 5 rather than reaching 0.
    EXPECT_EQ (previous, 5);
}

// Only the bypass button's round body takes clicks, pressed or not; the rest
// of its rectangle (beside the stereo toggle, say) belongs to the page. The
// button places its image when it first paints, as it does in a window.
TEST_F (SettingsPage, BypassButtonAnswersOnlyOnItsRoundBody)
{
    // openEditor returns the window, which the snapshot paints to let the button place its image.
    auto& window = openEditor();
    auto& bypass = child<juce::ImageButton> (bypassButtonZ);
    struct Case { juce::Point<int> at; bool hits; };
    // The rectangle is 163..405 by -33..231, so its centre is (284, 99). Points 53 px above,
    // below, left and right of the centre are on the body, while the rectangle's corners and the
    // spots near the toggle are off it.
    const Case cases[] = {
        { { 284, 99 }, true },  // the centre of the body
        { { 284, 46 }, true },  { { 284, 152 }, true }, { { 231, 99 }, true }, { { 337, 99 }, true },
        { { 170, 0 }, false },  { { 400, 10 }, false }, // the rectangle's upper corners
        { { 200, 190 }, false }, { { 370, 178 }, false }, // beside the stereo toggle
        { { 380, 214 }, false }, { { 284, 170 }, false },
    };
    // Both toggle states are checked, since the button may draw a different image for each.
    for (bool on : { false, true })
    {
        setParameter ("XarBypassed", on ? 1.0f : 0.0f);
        ASSERT_EQ (bypass.getToggleState(), on);
        editor_test::snapshotOf (window);
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << "bypassed " << on << " at " << c.at.x << ", " << c.at.y);
            // The point is in page coordinates; getComponentAt returns the bypass button only
            // where its body answers.
            EXPECT_EQ (page().getComponentAt (c.at) == &bypass, c.hits);
            if (! c.hits)
            {
                // The glow button has the same bounds as the bypass button, so a miss must fall
                // through it too, to the page or the toggle.
                EXPECT_NE (page().getComponentAt (c.at), page().getChildComponent (glowButtonZ));
            }
        }
    }
}

// A refused record must not look loaded: the slot menu goes back to what it
// showed, the profile menu, the selection and the record stay, and the
// overlay says in one line which slot failed and why.
TEST_F (SettingsPage, ARefusedSlotPutsTheMenuBackAndSaysWhy)
{
    const int bankPreset = 3;
    const int menuPreset = 7;
    const auto bank = writeSettingsFile (documents.makerFolder().getChildFile ("bank.qtmf"), bankPreset);
    juce::MemoryBlock bytes;
    bank.loadFileAsData (bytes);
    // In raw bytes, record index 4, which is slot 5, gets eq.off = 5, which the loader refuses as
    // a record that is not valid.
    reinterpret_cast<EngineParams*> (bytes.getData())[4].eq.off = 5;
    const auto damaged = documents.makerFolder().getChildFile ("damaged.qtmf");
    damaged.replaceWithData (bytes.getData(), bytes.getSize());
    const auto shortFile = documents.makerFolder().getChildFile ("short.qtmf");
    // Only the first 7000 bytes are kept, so picking slot 6 reaches past the end and is refused as
    // too short.
    shortFile.replaceWithData (bytes.getData(), 7000);

    // The bank lies in the maker folder, so the page's search at open shows the slot menu.
    processor->userProfilePath = bank.getFullPathName();
    auto& window = openEditor();
    // The overlay is the window's child 1. Its children are the OK button (0), the message text
    // (1) and the title (2).
    auto& overlay = *window.getChildComponent (1);
    auto& overlayText = *dynamic_cast<juce::TextEditor*> (overlay.getChildComponent (1));
    auto& overlayTitle = *dynamic_cast<juce::Label*> (overlay.getChildComponent (2));
    auto& overlayOk = *dynamic_cast<juce::Button*> (overlay.getChildComponent (0));

    struct Case { juce::File file; bool slotShownBefore; int pick; const char* message; };
    const Case cases[] = {
        { damaged, false, 5, "Slot 5 could not be loaded: the record is not valid." },
        { damaged, true, 5, "Slot 5 could not be loaded: the record is not valid." },
        { shortFile, false, 6, "Slot 6 could not be loaded: the file is too short." },
        { documents.makerFolder().getChildFile ("gone.qtmf"), true, 1,
          "Slot 1 could not be loaded: the file cannot be read." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        // Before: built-in profile 8 picked, or slot "2" of the good bank.
        processor->userProfilePath = bank.getFullPathName();
        profileMenu().setSelectedId (menuPreset + 1, juce::sendNotificationSync);
        if (c.slotShownBefore)
            slotMenu().setSelectedId (2, juce::sendNotificationSync);
        const int slotBefore = processor->userProfileSlot;
        const int indexBefore = processor->builtInProfileIndex;
        const int profileMenuBefore = profileMenu().getSelectedId();
        // The whole record is copied so it can be compared byte for byte after the refused pick.
        const EngineParams recordBefore = *processor->engineHandle->params;

        // The path is switched to the bad file only for this pick, so the refusal comes from this
        // file alone.
        processor->userProfilePath = c.file.getFullPathName();
        slotMenu().setSelectedId (c.pick, juce::sendNotificationSync);

        // The slot menu goes back to 2 or to empty, whichever it showed before the pick.
        EXPECT_EQ (slotMenu().getSelectedId(), c.slotShownBefore ? 2 : 0);
        EXPECT_EQ (profileMenu().getSelectedId(), profileMenuBefore);
        EXPECT_EQ (processor->userProfileSlot, slotBefore);
        EXPECT_EQ (processor->builtInProfileIndex, indexBefore);
        EXPECT_EQ (std::memcmp (processor->engineHandle->params, &recordBefore, sizeof recordBefore), 0);
        EXPECT_TRUE (overlay.isVisible());
        EXPECT_EQ (overlayTitle.getText(), "Profile not loaded");
        EXPECT_EQ (overlayText.getText(), c.message);
        // The overlay is dismissed through its listener callback. The ASSERT stops the loop if it
        // stays up, so no case starts with the overlay already showing.
        dynamic_cast<juce::Button::Listener&> (overlay).buttonClicked (&overlayOk);
        ASSERT_FALSE (overlay.isVisible());
    }
}

TEST_F (SettingsPage, ResetLoadsTheFirstBuiltInProfileAndKeepsTheFilePath)
{
    processor->userProfilePath = documents.makerFolder().getChildFile ("kept.qtmf").getFullPathName();
    openEditor();
    // The state moves away from the first profile in three ways: built-in profile 6, slot ID 4
    // shown without notification, and a drive edit.
    processor->selectBuiltInProfile (6);
    slotMenu().setSelectedId (4, juce::dontSendNotification);
    setParameter ("XarDrive", 5.0f);
    ASSERT_FALSE (sameProfile (*processor->engineHandle->params, enginePresets[0]));

    // The click goes straight to the page's button listener, the same path a real click takes.
    page().buttonClicked (&child<juce::TextButton> (resetButtonZ));

    EXPECT_TRUE (sameProfile (*processor->engineHandle->params, enginePresets[0]));
    EXPECT_EQ (processor->builtInProfileIndex, 0);
    EXPECT_EQ (processor->userProfileSlot, -1);
    EXPECT_EQ (processor->userProfilePath, documents.makerFolder().getChildFile ("kept.qtmf").getFullPathName());
    EXPECT_EQ (profileMenu().getText(), "Master Shine");
    EXPECT_EQ (slotMenu().getSelectedId(), 0);
    EXPECT_EQ (slotMenu().getText(), "");
    // After Reset each dial shows its parameter's new value, so the controls were brought to the
    // reset record.
    for (auto [z, id] : { std::pair { driveDialZ, "XarDrive" }, { ceilingDialZ, "XarCeiling" },
                          std::pair { lowSliderZ, "XarLowGain" }, { highSliderZ, "XarHighGain" } })
        EXPECT_DOUBLE_EQ (child<juce::Slider> (z).getValue(), parameterValue (id)) << id;
}

TEST_F (SettingsPage, MenuPicksLoadProfilesAndClearTheOtherMenu)
{
    const int filePreset = 7;
    const int menuPreset = 12;
    ASSERT_FALSE (sameProfile (enginePresets[filePreset], enginePresets[menuPreset]));
    processor->userProfilePath = writeSettingsFile (documents.makerFolder().getChildFile ("bank.qtmf"), filePreset).getFullPathName();
    openEditor();
    ASSERT_TRUE (slotMenu().isVisible());

    // This is set without notification only so the slot pick below can be seen clearing it.
    profileMenu().setSelectedId (5, juce::dontSendNotification);
    // Slot ID 3 maps to slot index 2. The bank written from preset 7 supplies that record, and the
    // built-in index drops to -1.
    slotMenu().setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (processor->userProfileSlot, 2);
    EXPECT_EQ (processor->builtInProfileIndex, -1);
    EXPECT_EQ (profileMenu().getSelectedId(), 0);
    EXPECT_TRUE (sameProfile (*processor->engineHandle->params, enginePresets[filePreset]));

    // Profile ID 13 maps to built-in index 12; IDs are the index plus 1. Picking it clears the
    // slot menu and the slot index.
    profileMenu().setSelectedId (13, juce::sendNotificationSync);
    EXPECT_EQ (profileMenu().getText(), "Vintage");
    EXPECT_EQ (processor->builtInProfileIndex, 12);
    EXPECT_EQ (processor->userProfileSlot, -1);
    EXPECT_EQ (slotMenu().getSelectedId(), 0);
    EXPECT_TRUE (sameProfile (*processor->engineHandle->params, enginePresets[menuPreset]));
}

TEST_F (SettingsPage, WidthControlFollowsTheStereoSwitchWhateverMovesIt)
{
    const int widenerOn = presetWithWidener (true);
    const int widenerOff = presetWithWidener (false);
    ASSERT_GE (widenerOn, 0);
    ASSERT_GE (widenerOff, 0);

    // The profile is selected before the editor opens, so the page starts with the widener off and
    // the width control disabled.
    processor->selectBuiltInProfile (widenerOff);
    openEditor();
    auto& toggle = child<juce::ToggleButton> (stereoToggleZ);
    auto& width = child<StereoWideComponent> (stereoWideControlZ);
    EXPECT_FALSE (toggle.getToggleState());
    EXPECT_FALSE (width.isEnabled());

    struct Step { const char* what; std::function<void()> act; bool on; };
    // Each way the stereo state can change is tried: host parameter, built-in profile, toggle
    // click and state restore. A parameter value of 1 goes with the toggle on and the width
    // control enabled.
    const Step steps[] = {
        { "host sets 1", [this] { setParameter ("kParamXarStereoBypassed", 1.0f); }, true },
        { "host sets 0", [this] { setParameter ("kParamXarStereoBypassed", 0.0f); }, false },
        { "profile with widener", [&] { processor->selectBuiltInProfile (widenerOn); }, true },
        { "profile without", [&] { processor->selectBuiltInProfile (widenerOff); }, false },
        { "click on", [&] { toggle.setToggleState (true, juce::sendNotificationSync); }, true },
        { "click off", [&] { toggle.setToggleState (false, juce::sendNotificationSync); }, false },
        { "state with widener", [&] { restoreAndTick (enginePresets[widenerOn]); }, true },
        { "state without", [&] { restoreAndTick (enginePresets[widenerOff]); }, false },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        step.act();
        EXPECT_EQ (toggle.getToggleState(), step.on);
        EXPECT_EQ (width.isEnabled(), step.on);
        EXPECT_EQ (parameterValue ("kParamXarStereoBypassed"), step.on ? 1.0f : 0.0f);
    }
}

// A restore moves the parameters without telling their listeners, so the
// page's timer brings the controls to them.
TEST_F (SettingsPage, ControlsFollowARestoredState)
{
    openEditor();
    // Starting from the live record means only the fields set below differ from what the page
    // already shows.
    EngineParams restored = *processor->engineHandle->params;
    restored.header.bypass = 1;
    restored.input.gain = 1.2f;
    restored.outputcomp.mode = 1;
    restored.outputcomp.limiterOutputLevel = 0.5f;
    restored.sw.width = 2.0f;
    restored.sw.bypass = 0;
    restoreAndTick (restored);

    struct Case { PageChild z; double value; };
    // The controls show values mapped from the record: gain 1.2 as drive 1.5, limiter level 0.5 as
    // ceiling -6, and width 2.0 as 6.
    for (const auto& c : { Case { driveDialZ, 1.5 }, Case { ceilingDialZ, -6.0 }, Case { stereoWideControlZ, 6.0 } })
    {
        SCOPED_TRACE (c.z);
        EXPECT_NEAR (child<juce::Slider> (c.z).getValue(), c.value, 1e-5);
    }
    EXPECT_TRUE (child<juce::ImageButton> (bypassButtonZ).getToggleState());
    EXPECT_TRUE (child<juce::ToggleButton> (stereoToggleZ).getToggleState());
    EXPECT_TRUE (child<StereoWideComponent> (stereoWideControlZ).isEnabled());
    // Syncing the controls must not write their values back into the record; input.gain is still
    // exactly 1.2.
    EXPECT_EQ (processor->engineHandle->params->input.gain, 1.2f) << "the controls write nothing back";

    // The controls are attached as before: a turn of a dial reaches the parameter.
    child<juce::Slider> (driveDialZ).setValue (-2.0, juce::sendNotificationSync);
    EXPECT_EQ (parameterValue ("XarDrive"), -2.0f);
}

TEST_F (SettingsPage, ShowLoadedFileSelectsTheMenusAndShowsAnExistingFile)
{
    // Outside the maker folder, so the page's own search finds nothing.
    const auto folder = documents.makerFolder().getSiblingFile ("elsewhere");
    // The bank's folder sits beside the maker folder rather than inside it.
    const auto bank = writeSettingsFile (folder.getChildFile ("bank.qtmf"), 2);
    struct Case
    {
        const char* what;
        juce::String path;
        int slot, index;
        int slotId;
        bool shown;
        const char* label;
        const char* profile;
    };
    // slot is 0-based and selects ID slot + 1 even when the file is missing or is not a file. A
    // slot of -1 ignores the path and uses the profile index. Out-of-range values select nothing,
    // yet an existing file is still shown by name.
    const Case cases[] = {
        { "existing file, slot 2", bank.getFullPathName(), 2, -1, 3, true, "bank.qtmf", "" },
        { "profile index 4", {}, -1, 4, 0, false, "Loaded:", "Subtle Bright Presence" },
        { "slot -1 ignores the file", bank.getFullPathName(), -1, 0, 0, false, "Loaded:", "Master Shine" },
        { "missing file", folder.getChildFile ("gone.qtmf").getFullPathName(), 1, -1, 2, false, "Loaded:", "" },
        { "a folder", folder.getFullPathName(), 1, -1, 2, false, "Loaded:", "" },
        { "a path of another platform", "C:\\Users\\me\\bank.qtmf", 1, -1, 2, false, "Loaded:", "" },
        { "out-of-range values", bank.getFullPathName(), 25, 99, 0, true, "bank.qtmf", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        openEditor(); // a new page per case: the visibility only ever turns on
        // Each case makes exactly one call, on a page where the slot menu and the file label start
        // hidden.
        editor->showLoadedFile (c.path, c.slot, c.index);
        EXPECT_EQ (slotMenu().getSelectedId(), c.slotId);
        EXPECT_EQ (slotMenu().isVisible(), c.shown);
        EXPECT_EQ (slotMenu().isEnabled(), c.shown);
        EXPECT_EQ (child<juce::Label> (loadedFileLabelZ).isVisible(), c.shown);
        EXPECT_EQ (child<juce::Label> (loadedFileLabelZ).getText(), c.label);
        EXPECT_EQ (profileMenu().getText(), c.profile);
        // The editor is closed so the next case gets a fresh page.
        closeEditor();
    }
}

TEST_F (SettingsPage, ClearProfileMenusLeavesBothEmpty)
{
    openEditor();
    profileMenu().setSelectedId (3, juce::dontSendNotification);
    slotMenu().setSelectedId (7, juce::dontSendNotification);
    // The selection is cleared through the processor, yet the page's menus empty too, so the page
    // follows the processor's reset.
    processor->resetProfileSelection();
    EXPECT_EQ (profileMenu().getSelectedId(), 0);
    EXPECT_EQ (profileMenu().getText(), "");
    EXPECT_EQ (slotMenu().getSelectedId(), 0);
    EXPECT_EQ (processor->builtInProfileIndex, -1);
}

TEST_F (SettingsPage, LoadSaveAndTheSpareButtonDoNothing)
{
    openEditor();
    const EngineParams before = *processor->engineHandle->params;
    const int index = processor->builtInProfileIndex;
    // The clicks go through the page's listener; afterwards the record and the built-in index must
    // be unchanged.
    for (auto z : { loadPresetButtonZ, saveButtonZ, spareImageButtonZ })
        page().buttonClicked (&child<juce::Button> (z));
    EXPECT_EQ (std::memcmp (&before, processor->engineHandle->params, sizeof before), 0);
    EXPECT_EQ (processor->builtInProfileIndex, index);
}

// A processor with its editor open, built in a temporary documents folder,
// and the settings page's children by their place in the z-order.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "MainSettingsComponent.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "TestFolders.h"
#include "presets.h"

// The settings page's children in creation order (bottom to top).
enum PageChild
{
    glowButtonZ, bypassButtonZ, driveHintLabelZ, debugInfoLabelZ, driveDialZ, ceilingDialZ,
    lowSliderZ, highSliderZ, processingLabelZ, outputCeilingLabelZ, bassLabelZ, trebleLabelZ,
    loadPresetButtonZ, presetLabelZ, versionLabelZ, stereoToggleZ, profileSlotMenuZ, profileMenuZ,
    loadedFileLabelZ, profileLabelZ, spareImageButtonZ, stereoWideControlZ, tooltipsToggleZ,
    resetButtonZ, saveButtonZ, spareLabelZ, pageChildCount
};

class EditorFixture : public ::testing::Test
{
protected:
    void SetUp() override { processor = std::make_unique<QuorvaneXarAudioProcessor>(); }

    void TearDown() override
    {
        closeEditor();
        processor.reset();
    }

    // Opens the window the way the plug-in wrapper does: createEditor (which
    // tells the page the loaded profile) and the processor's active editor.
    TovanAudioProcessorEditor& openEditor()
    {
        editor.reset (dynamic_cast<TovanAudioProcessorEditor*> (processor->createEditorIfNeeded()));
        EXPECT_NE (editor, nullptr);
        return *editor;
    }

    // Closes the window the way the wrapper does: the processor forgets its
    // active editor before the editor is deleted.
    void closeEditor()
    {
        if (editor != nullptr)
            processor->editorBeingDeleted (editor.get());
        editor.reset();
    }

    juce::TabbedComponent& tabs() const
    {
        return *dynamic_cast<juce::TabbedComponent*> (editor->getChildComponent (0));
    }

    MainSettingsComponent& page() const
    {
        return *dynamic_cast<MainSettingsComponent*> (tabs().getTabContentComponent (0));
    }

    template <typename Control>
    Control& child (PageChild z) const
    {
        auto* control = dynamic_cast<Control*> (page().getChildComponent (z));
        EXPECT_NE (control, nullptr) << "child " << z;
        return *control;
    }

    juce::ComboBox& profileMenu() const { return child<juce::ComboBox> (profileMenuZ); }
    juce::ComboBox& slotMenu() const { return child<juce::ComboBox> (profileSlotMenuZ); }

    float parameterValue (const char* id) const
    {
        return processor->valueTreeState->getRawParameterValue (id)->load();
    }

    // Sets a parameter as a host would, in the parameter's own units.
    void setParameter (const char* id, float value)
    {
        auto* parameter = processor->valueTreeState->getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    // Restores a bare record as a host would, then gives the page the timer
    // tick in which its controls follow.
    void restoreAndTick (const EngineParams& record)
    {
        processor->setStateInformation (&record, static_cast<int> (sizeof record));
        page().timerCallback();
    }

    // A settings file of twenty records, each a copy of the given built-in
    // preset.
    static juce::File writeSettingsFile (const juce::File& file, int preset)
    {
        file.getParentDirectory().createDirectory();
        juce::MemoryBlock bytes;
        for (int record = 0; record < kPresetCount; ++record)
            bytes.append (&enginePresets[preset], sizeof (EngineParams));
        file.replaceWithData (bytes.getData(), bytes.getSize());
        return file;
    }

    ScopedDocumentsFolder documents;
    std::unique_ptr<QuorvaneXarAudioProcessor> processor;
    std::unique_ptr<TovanAudioProcessorEditor> editor;
};

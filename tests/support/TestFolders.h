#pragma once

#include <cstdlib>

#include <juce_core/juce_core.h>

// A temporary shared-documents folder for the processor's maker folder, so no
// test writes to the system-wide one. It is removed again at the end.
class ScopedDocumentsFolder
{
public:
    ScopedDocumentsFolder()
        : folder (juce::File::createTempFile ("tovan-docs"))
    {
        folder.createDirectory();
        setenv ("TOVAN_DOCUMENTS_DIR", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~ScopedDocumentsFolder()
    {
        unsetenv ("TOVAN_DOCUMENTS_DIR");
        folder.deleteRecursively();
    }

    juce::File makerFolder() const { return folder.getChildFile ("Velmarkstudio"); }
    juce::File logFile() const { return makerFolder().getChildFile ("tovan_plugin.log"); }

private:
    juce::File folder;
};

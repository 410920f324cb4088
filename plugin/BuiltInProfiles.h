// The twenty built-in mastering profiles: the engine's built-in presets under
// the names the profile menu shows.
#pragma once

#include <cstdint>
#include <vector>

#include <juce_core/juce_core.h>

struct BuiltInProfile
{
    int32_t id;          // 1..20: the menu item id; the engine preset is id - 1
    juce::String name;
    bool enabled;        // only enabled entries appear in the menu
};

std::vector<BuiltInProfile> initBuiltInProfiles();

// Built once when the library is loaded; never changed afterwards.
extern const std::vector<BuiltInProfile> builtInProfiles;

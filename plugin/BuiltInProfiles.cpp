/*
 * Builds, once at library load, the list of built-in profiles: each name below becomes an enabled
 * entry whose id counts up from 1 in array order.
 */
#include "BuiltInProfiles.h"

std::vector<BuiltInProfile> initBuiltInProfiles()
{
    static const char* const names[] = {
        "Master Shine",           "Warm with Transient Detail", "Vocal Bright",
        "Instrument Definition",  "Subtle Bright Presence",     "Subtle Bass Control",
        "Tight and Punchy",       "Sub Bass Enhancer",          "Crystal Clarity",
        "Broken Speaker",         "Strong Center",              "Analog Warmth",
        "Vintage",                "Full Range Compression",     "Loud and Proud",
        "Power Punch",            "Vocal Enhancer",             "Light Compression Darker",
        "Balanced Depth",         "Rich Warmth",
    };
    std::vector<BuiltInProfile> profiles;
    // Ids follow the array's order, so "Master Shine" gets 1 and "Rich Warmth" 20; reordering the
    // names changes which id each one carries.
    int32_t id = 1;
    for (const char* name : names)
        profiles.push_back ({ id++, name, true });
    return profiles;
}

const std::vector<BuiltInProfile> builtInProfiles = initBuiltInProfiles();

# JUCE 7 from Debian's juce-modules-source, with the VST2 interface taken from
# the free fst headers that Debian installs under /usr/include/pluginterfaces.
find_package(JUCE 7.0.5 CONFIG REQUIRED)
if(NOT EXISTS /usr/include/pluginterfaces/vst2.x/aeffect.h)
    message(FATAL_ERROR "VST2 interface headers missing: run scripts/setup.sh (package fst-dev)")
endif()
juce_set_vst2_sdk_path(/usr/include)

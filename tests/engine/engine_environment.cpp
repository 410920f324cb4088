// Every engine test runs on an engine set up the way the processor sets it
// up: hooks installed first, so the one-time initialisation applies each
// slot's preset to the modules. Without this, whichever test happened to
// initialise the engine first would decide how every later test starts.
#include <gtest/gtest.h>

#include "engine.h"

namespace {

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        commandHook = engine_command;
        eventHook = engine_event_callback;
        engine_global_init();
    }
};

const auto* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

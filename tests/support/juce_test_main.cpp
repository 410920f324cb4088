// Test entry point for suites that need JUCE: a message manager exists for
// the whole run, as it does inside a host.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

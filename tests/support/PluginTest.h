#ifndef TESTS_PLUGIN_TEST_H
#define TESTS_PLUGIN_TEST_H

#include <gtest/gtest.h>

#include <memory>

#include "EglSession.h"
#include "FilterPluginTable.h"
#include "LogCapture.h"
#include "PluginLibrary.h"

// A real GL ES 2 context on Mesa (current for the whole test) and the built
// libsepia.so loaded with dlopen, as a device's host loads it.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override { clearLog(); }

    // A new table, destroyed with the fixture.
    FilterPluginTable* create() {
        instances_.push_back(std::make_unique<PluginInstance>(library_));
        return instances_.back()->table();
    }

    EglSession session_;
    PluginLibrary library_{SEPIA_LIBRARY_PATH};

private:
    std::vector<std::unique_ptr<PluginInstance>> instances_;
};

#endif  // TESTS_PLUGIN_TEST_H

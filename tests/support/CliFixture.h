#ifndef TESTS_SUPPORT_CLI_FIXTURE_H
#define TESTS_SUPPORT_CLI_FIXTURE_H

// What CliTest.cpp and CliBadInputTest.cpp share: filter-host run on a test
// card in a folder of the test's own, and a check that it left nothing
// there it was not asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "Process.h"
#include "TestCard.h"

class CliTest : public FilterHostTest {
protected:
    void SetUp() override {
        FilterHostTest::SetUp();
        input_ = (dir_ / "input.png").string();
        writeImage(input_, makeTestCard(32, 24));
    }

    ProcessResult run(const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv = {}) const {
        return runHost(args, extraEnv);
    }

    // Nothing in the folder but what the test put there: no output, no
    // temporary file left over.
    void expectNoOutput(const std::vector<std::string>& kept) const {
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end())
                << "left behind: " << name;
        }
    }

    std::string input_;
};

#endif  // TESTS_SUPPORT_CLI_FIXTURE_H

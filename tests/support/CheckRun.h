/*
 * Runs filter-host's check command for the test suites and gives them small helpers to read what
 * it printed or wrote. Arguments pass through one fixture method that puts the subcommand in
 * front, and the list of check names is obtained the same way.
 */
#ifndef TESTS_CHECK_RUN_H
#define TESTS_CHECK_RUN_H

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Process.h"

// filter-host check run as a filter author runs it, for the suites that
// read its lines and reports.

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class CheckTest : public FilterHostTest {
protected:
    ProcessResult check(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"check"};
        all.insert(all.end(), args.begin(), args.end());
        return runHost(all);
    }

    std::vector<std::string> checkNames() const {
        const ProcessResult listed = check({"--list"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        std::vector<std::string> names;
        for (const std::string& line : splitLines(listed.out)) {
            // The name is the text before the first space; a line without one is kept whole.
            names.push_back(line.substr(0, line.find(' ')));
        }
        return names;
    }
};

#endif  // TESTS_CHECK_RUN_H

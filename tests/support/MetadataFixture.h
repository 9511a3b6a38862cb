#ifndef TESTS_SUPPORT_METADATA_FIXTURE_H
#define TESTS_SUPPORT_METADATA_FIXTURE_H

// What MetadataTest.cpp and MetadataProfileTest.cpp share: a small photo in
// PNG or JPEG carrying an EXIF block and a colour profile as that format
// stores them, the profile a written file carries, and filter-host render
// with what it said.
#include <cstdint>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Process.h"

inline const std::vector<uint8_t> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};

inline const std::vector<std::vector<uint8_t>> kBlocks = {{200, 40, 40}, {40, 40, 200}};

// `text` and its terminating zero, as EXIF's ASCII values and the names in
// a profile's chunks and markers are stored.
std::vector<uint8_t> ascii(const char* text);

// `jpeg` with an APP marker put right after its SOI.
std::vector<uint8_t> withMarker(const std::vector<uint8_t>& jpeg, uint8_t marker,
                                const std::vector<uint8_t>& data);

// The profile a written JPEG carries, read back by libjpeg through the
// host's reader.
std::vector<uint8_t> profileIn(const std::string& path);

// A 16x8 picture, stored landscape, in `format`, carrying `exif` and
// `profile` (either may be empty) as that format stores them.
std::vector<uint8_t> photo(const std::string& format, const std::vector<uint8_t>& exif,
                           const std::vector<uint8_t>& profile);

class MetadataTest : public FilterHostTest {
protected:
    // filter-host render IN OUT with `extra`; what it said, as lines of
    // its own (the plug-in's log lines left out).
    std::vector<std::string> render(const std::string& in, const std::string& out,
                                    const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"render", SEPIA_LIBRARY_PATH, path(in), path(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = runHost(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> lines;
        for (const std::string& line : splitLines(r.err)) {
            if (line.rfind("filter-host: ", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
};

#endif  // TESTS_SUPPORT_METADATA_FIXTURE_H

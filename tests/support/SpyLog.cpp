/*
 * Turns the text of a call log into SpyCall records and checks a rendered frame against one of
 * them. A test reads the log, narrows it with spyDraws, and passes a draw to expectDrawnAfter with
 * the frame and the flat colour that flatPicture made its input from.
 */
#include "SpyLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

std::vector<SpyCall> parseSpyLog(const std::string& text) {
    std::vector<SpyCall> calls;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        std::istringstream words(line);
        SpyCall call;
        call.line = line;
        // The first two words go by position; the rest are key=value pairs in whatever order they
        // come.
        words >> call.pid >> call.entry;
        std::string field;
        while (words >> field) {
            // Words without '=' and unknown keys are skipped, and a key that is absent leaves the
            // field's default, so `mark` stays -1 on a line without one.
            const size_t equals = field.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            const std::string key = field.substr(0, equals);
            const long value = std::strtol(field.c_str() + equals + 1, nullptr, 10);
            if (key == "context") call.context = static_cast<int>(value);
            if (key == "program") call.program = value;
            if (key == "unit0") call.unit0 = value;
            if (key == "active") call.active = static_cast<int>(value);
            if (key == "arg") call.arg = value;
            if (key == "mark") call.mark = value;
            // Parsed as unsigned because a red of 128 or more sets the top bit of the 32-bit
            // pixel, which a 32-bit long could not hold.
            if (key == "fb") call.fb = std::strtoul(field.c_str() + equals + 1, nullptr, 10);
        }
        calls.push_back(call);
    }
    return calls;
}

std::vector<SpyCall> readSpyLog(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return parseSpyLog(text.str());
}

// Log order is kept, so the index in the result is the order of the draws.
std::vector<SpyCall> spyDraws(const std::vector<SpyCall>& calls) {
    std::vector<SpyCall> draws;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(draws),
                 [](const SpyCall& call) { return call.entry == "draw"; });
    return draws;
}

Image flatPicture(int width, int height, const Colour& colour) {
    Image image;
    image.width = width;
    image.height = height;
    for (int i = 0; i < width * height; ++i) {
        image.rgba.insert(image.rgba.end(), {colour[0], colour[1], colour[2], 255});
    }
    return image;
}

// An ASSERT that fails returns from this function only; the calling test runs on with the failure
// recorded.
void expectDrawnAfter(const SpyCall& draw, const std::vector<uint8_t>& frame,
                      const Colour& colour) {
    ASSERT_FALSE(frame.empty());
    // 255 is the input's own alpha, and past it the mark saturates: neither
    // tells a draw apart.
    ASSERT_TRUE(draw.mark > 0 && draw.mark < 255) << draw.line;
    for (size_t i = 0; i < frame.size(); i += 4) {
        const std::array<uint8_t, 4> pixel{frame[i], frame[i + 1], frame[i + 2], frame[i + 3]};
        const std::array<uint8_t, 4> expected{colour[0], colour[1], colour[2],
                                              static_cast<uint8_t>(draw.mark)};
        ASSERT_EQ(pixel, expected) << "pixel " << i / 4 << ": the input's colour, and alpha the "
                                   << "mark of draw " << draw.mark;
    }
    // The shift drops alpha, leaving 0xRRGGBB to compare: for {200, 40, 40} both a found input
    // pixel and `input` would be 0xC82828.
    const unsigned long before = draw.fb >> 8;
    const unsigned long input =
        static_cast<unsigned long>(colour[0]) << 16 | colour[1] << 8 | colour[2];
    EXPECT_NE(before, input) << "the host drew the input before the table's draw " << draw.mark;
}

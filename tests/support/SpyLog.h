#ifndef TESTS_SPY_LOG_H
#define TESTS_SPY_LOG_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Image.h"

// What the spy plug-in (fixtures/SpyPlugin.c) wrote down, one call a line:
// "<pid> <entry> context=.. program=.. unit0=.. active=.. [mark=.. fb=..]
// arg=..", read the same way by every front end's tests.
struct SpyCall {
    long pid = 0;
    std::string entry;
    std::string line;  // as written, for messages
    int context = 0;
    long program = 0;
    long unit0 = 0;
    int active = 0;
    long arg = 0;
    long mark = -1;        // draw's mark, the alpha of the frame it is for
    unsigned long fb = 0;  // the framebuffer's pixel 0,0 as draw began, 0xRRGGBBAA
};

std::vector<SpyCall> parseSpyLog(const std::string& text);
// Nothing when the file is not there.
std::vector<SpyCall> readSpyLog(const std::string& path);
std::vector<SpyCall> spyDraws(const std::vector<SpyCall>& calls);

using Colour = std::array<uint8_t, 3>;

// Flat colours no two alike and none of them black, so that a frame says
// which input it came from, whatever the framebuffer held before.
constexpr std::array<Colour, 7> kSpyColours{{{200, 40, 40},
                                             {40, 200, 40},
                                             {40, 40, 200},
                                             {200, 200, 40},
                                             {40, 200, 200},
                                             {200, 40, 200},
                                             {120, 80, 160}}};

Image flatPicture(int width, int height, const Colour& colour);

// The host draws `frame` (RGBA) once, after the table's `draw` for it and
// with the uniforms that draw set: every pixel is the input's colour with
// that draw's mark, and nothing had drawn the input before the table's draw.
// A host that draws first, instead of or as well as after, gives the frame
// the previous draw's mark (0 from a fresh program), or leaves the input in
// the framebuffer for draw to find.
void expectDrawnAfter(const SpyCall& draw, const std::vector<uint8_t>& frame, const Colour& colour);

#endif  // TESTS_SPY_LOG_H

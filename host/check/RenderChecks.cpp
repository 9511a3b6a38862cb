// The checks that render frames through the plug-in as a host does, frame
// after frame: sizes from one pixel to GL's limit, the same pixels from two
// tables and from one frame drawn twice, and tables in threads of their own;
// and the renders the other checks share.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CheckHelpers.h"
#include "EglSession.h"
#include "HostError.h"
#include "Renderer.h"
#include "TestCard.h"

namespace checks {

namespace {

struct Size {
    int width;
    int height;
};

std::string sizeText(Size size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// `size` of one colour, rendered; throws CheckFailure naming the frame.
std::vector<uint8_t> renderFlat(FrameRenderer& renderer, Size size, const uint8_t* colour) {
    std::vector<uint8_t> pixels(static_cast<size_t>(size.width) * size.height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        std::copy(colour, colour + 4, pixels.begin() + static_cast<long>(i));
    }
    try {
        renderer.renderFrame(pixels.data(), size.width, size.height, pixels.data());
    } catch (const HostError& error) {
        fail("a " + sizeText(size) + " frame: " + error.what());
    }
    return pixels;
}

// What the frames of `sizes` are drawn with: the 1x1 frame's colour is the
// one a pixel-local filter must give a flat frame of that colour at any size.
constexpr uint8_t kFlatColour[4] = {200, 120, 40, 255};

// splitmix64: the same sizes from the same seed on every machine, which the
// standard library's distributions do not promise.
uint64_t nextRandom(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

// Two sizes up to 1024 a side that no one chose, the same for the same seed.
std::vector<Size> seededSizes(uint64_t seed) {
    std::vector<Size> sizes;
    uint64_t state = seed;
    for (int i = 0; i < 2; ++i) {
        const auto width = static_cast<int>(1 + nextRandom(state) % 1024);
        const auto height = static_cast<int>(1 + nextRandom(state) % 1024);
        sizes.push_back({width, height});
    }
    return sizes;
}

// Sizes a host meets: one pixel, odd and prime sides, a row far wider than
// tall, GL's largest side both ways, the seeded ones, and one pixel again
// after all of them, so that the size changes from every frame to the next.
std::vector<Size> sizesToDraw(int limit, const std::vector<Size>& seeded) {
    std::vector<Size> sizes = {{1, 1},    {2, 2},     {7, 13},   {97, 89},
                               {4095, 3}, {limit, 1}, {1, limit}};
    sizes.insert(sizes.end(), seeded.begin(), seeded.end());
    sizes.push_back({1, 1});
    return sizes;
}

// The largest difference of any pixel of `frame` from the one pixel of `one`.
int largestFromOne(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& one) {
    int largest = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
        largest =
            std::max(largest, std::abs(static_cast<int>(frame[i]) - static_cast<int>(one[i % 4])));
    }
    return largest;
}

// What drawing every size twice found.
struct SizesFound {
    std::vector<std::string> unrepeated;  // sizes whose frame came out otherwise the second time
    int unrepeatedBy = 0;                 // steps, the most of them
    std::vector<std::string> fromOne;     // flat frames of another colour than the 1x1 one
};

SizesFound drawSizes(FrameRenderer& renderer, const std::vector<Size>& sizes, int tolerance) {
    SizesFound found;
    std::vector<uint8_t> one;
    for (const Size size : sizes) {
        const std::vector<uint8_t> first = renderFlat(renderer, size, kFlatColour);
        const std::vector<uint8_t> second = renderFlat(renderer, size, kFlatColour);
        if (one.empty()) {
            one = first;
        }
        if (const int d = largestDifference(first, second); d != 0) {
            if (std::find(found.unrepeated.begin(), found.unrepeated.end(), sizeText(size)) ==
                found.unrepeated.end()) {
                found.unrepeated.push_back(sizeText(size));
            }
            found.unrepeatedBy = std::max(found.unrepeatedBy, d);
        }
        const int largest = std::max(largestFromOne(first, one), largestFromOne(second, one));
        if (largest > tolerance) {
            found.fromOne.push_back("a flat " + sizeText(size) +
                                    " frame differs from the 1x1 one by " +
                                    std::to_string(largest) + " steps");
        }
    }
    return found;
}

}  // namespace

int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int largest = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        largest = std::max(largest, std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])));
    }
    return largest;
}

std::vector<uint8_t> renderCard(FrameRenderer& renderer) {
    const Image card = makeTestCard();
    std::vector<uint8_t> pixels = card.rgba;
    try {
        renderer.renderFrame(pixels.data(), card.width, card.height, pixels.data());
    } catch (const HostError& error) {
        fail(std::string("the test card: ") + error.what());
    }
    return pixels;
}

FrameRenderer makeRenderer(CheckContext& context, FilterPluginTable* table) {
    try {
        return FrameRenderer(context.session(), table, TextureKind::Texture2D);
    } catch (const HostError& error) {
        fail(error.what());
    }
}

LocalityFinding probedLocality(FrameRenderer& renderer) {
    try {
        return probePixelLocality(renderer);
    } catch (const HostError& error) {
        fail(std::string("the locality probe could not render: ") + error.what());
    }
}

std::string checkSizes(CheckContext& context) {
    FilterPluginTable* table = context.newTable();
    FrameRenderer renderer = makeRenderer(context, table);
    // Only a pixel-local filter owes a flat frame its 1x1 colour at every
    // size: a vignette darkens the corners of a large frame and not of a
    // small one. The probe, on this renderer, says which this one is.
    const LocalityFinding locality = probedLocality(renderer);
    const int limit = maxRenderableSide();
    const uint64_t seed = context.options().seed;
    const std::vector<Size> seeded = seededSizes(seed);
    const SizesFound found =
        drawSizes(renderer, sizesToDraw(limit, seeded), context.options().tolerance);
    // A filter that does not repeat itself makes the probe's two renders
    // differ whatever it is, so its finding vouches for nothing.
    const bool heldToOne = locality.pixelLocal || !found.unrepeated.empty();
    std::vector<std::string> problems;
    if (!found.unrepeated.empty()) {
        std::string at;
        for (const std::string& size : found.unrepeated) {
            at += (at.empty() ? "" : ", ") + size;
        }
        problems.push_back("a flat frame drawn twice differs by up to " +
                           std::to_string(found.unrepeatedBy) + " steps, at " + at);
    }
    if (heldToOne) {
        problems.insert(problems.end(), found.fromOne.begin(), found.fromOne.end());
    }
    if (!problems.empty()) {
        std::string reason = joined(problems);
        if (!locality.pixelLocal && !found.fromOne.empty()) {
            reason +=
                " (a filter that does not repeat itself cannot be found pixel-local or not, "
                "so its flat frames are held to the 1x1 one's colour as well)";
        }
        fail(reason);
    }
    const std::string drawn = "1x1 to " + std::to_string(limit) + " a side and " +
                              sizeText(seeded[0]) + ", " + sizeText(seeded[1]) + " from seed " +
                              std::to_string(seed) +
                              ", the size changing frame to frame, each drawn twice alike; ";
    if (locality.pixelLocal) {
        return drawn + "pixel-local, so every flat frame kept the 1x1 one's colour";
    }
    return drawn +
           "not pixel-local (see check 'pixel-local'), so flat frames were not held to "
           "the 1x1 one's colour";
}

std::string checkSamePixels(CheckContext& context) {
    FilterPluginTable* first = context.newTable();
    FilterPluginTable* second = context.newTable();
    FrameRenderer one = makeRenderer(context, first);
    const std::vector<uint8_t> a = renderCard(one);
    const std::vector<uint8_t> again = renderCard(one);
    FrameRenderer other = makeRenderer(context, second);
    const std::vector<uint8_t> b = renderCard(other);
    std::vector<std::string> problems;
    if (const int d = largestDifference(a, again); d != 0) {
        problems.push_back("the same frame drawn twice differs by " + std::to_string(d) + " steps");
    }
    if (const int d = largestDifference(a, b); d != 0) {
        problems.push_back("two tables give the test card " + std::to_string(d) + " steps apart");
    }
    if (!problems.empty()) {
        fail(joined(problems));
    }
    return "";
}

std::string checkThreads(CheckContext& context) {
    const PluginLibrary& library = context.library();
    constexpr int kThreads = 2;
    constexpr int kFrames = 4;
    // Each thread its own context and table, as a host with two pipelines
    // has them: the tables share nothing, so the pixels must agree.
    std::vector<std::vector<uint8_t>> results(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                EglSession session;
                const PluginInstance instance(library);
                FrameRenderer renderer(session, instance.table(), TextureKind::Texture2D);
                for (int frame = 0; frame < kFrames; ++frame) {
                    const Image card = makeTestCard();
                    std::vector<uint8_t> pixels = card.rgba;
                    renderer.renderFrame(pixels.data(), card.width, card.height, pixels.data());
                    results[static_cast<size_t>(t)] = std::move(pixels);
                }
            } catch (const HostError& error) {
                errors[static_cast<size_t>(t)] = error.what();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        if (!errors[static_cast<size_t>(t)].empty()) {
            fail("thread " + std::to_string(t + 1) + ": " + errors[static_cast<size_t>(t)]);
        }
    }
    if (const int d = largestDifference(results[0], results[1]); d != 0) {
        fail("two threads' renders of the test card differ by " + std::to_string(d) + " steps");
    }
    return std::to_string(kThreads) + " threads, " + std::to_string(kFrames) + " frames each";
}

}  // namespace checks

// The checks that render frames through the plug-in as a host does, frame
// after frame: sizes from one pixel to GL's limit, the same pixels from two
// tables and from one frame drawn twice, and tables in threads of their own.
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

// The largest difference of any channel between two renders.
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

}  // namespace

std::string checkSizes(CheckContext& context) {
    FilterPluginTable* table = context.table();
    std::unique_ptr<FrameRenderer> renderer;
    try {
        renderer =
            std::make_unique<FrameRenderer>(context.session(), table, TextureKind::Texture2D);
    } catch (const HostError& error) {
        fail(error.what());
    }
    const int limit = maxRenderableSide();
    // A colour filter gives a flat frame of one colour whatever its size:
    // the 1x1 frame's colour is the one every other size must give.
    const uint8_t colour[4] = {200, 120, 40, 255};
    const std::vector<uint8_t> one = renderFlat(*renderer, {1, 1}, colour);
    const int tolerance = context.options().tolerance;
    std::vector<std::string> problems;
    for (const Size size : {Size{2, 2}, Size{7, 13}, Size{97, 89}, Size{4095, 3}, Size{limit, 1},
                            Size{1, limit}, Size{1, 1}}) {
        const std::vector<uint8_t> frame = renderFlat(*renderer, size, colour);
        int largest = 0;
        for (size_t i = 0; i < frame.size(); i += 4) {
            largest =
                std::max(largest, largestDifference({frame.begin() + static_cast<long>(i),
                                                     frame.begin() + static_cast<long>(i + 4)},
                                                    one));
        }
        if (largest > tolerance) {
            problems.push_back("a flat " + sizeText(size) + " frame differs from the 1x1 one by " +
                               std::to_string(largest) + " steps");
        }
    }
    if (!problems.empty()) {
        fail(joined(problems));
    }
    return "1x1 to " + std::to_string(limit) + " a side, the size changing frame to frame";
}

std::string checkSamePixels(CheckContext& context) {
    FilterPluginTable* first = context.table();
    FilterPluginTable* second = context.table();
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

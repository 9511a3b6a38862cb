// Several tables at once, each in its own thread with its own context, as a
// host with several pipelines runs them: each keeps its own capture and
// gives the right pixels, whatever the others do meanwhile.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EglSession.h"
#include "PictureRender.h"
#include "PluginLibrary.h"
#include "Renderer.h"
#include "Sepia.h"
#include "SepiaMatrix.h"
#include "TestCard.h"

namespace {

constexpr int kThreads = 4;
constexpr int kFramesEach = 12;

TEST(ThreadsTest, TablesInThreadsOfTheirOwnRenderAtOnce) {
    const PluginLibrary library(SEPIA_LIBRARY_PATH);
    std::atomic<int> ready{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                EglSession session;
                // Program names differ from context to context, so a
                // capture that leaked between tables would show.
                std::vector<GLuint> spare(static_cast<size_t>(t) * 3);
                for (GLuint& program : spare) {
                    program = glCreateProgram();
                }
                const PluginInstance instance(library);
                // Odd threads use the external-image path, so both kinds of
                // shader are compiled and drawn at the same time.
                const TextureKind kind =
                    t % 2 == 0 ? TextureKind::Texture2D : TextureKind::External;
                FrameRenderer renderer(session, instance.table(), kind);
                // Every thread has its table before any draws.
                ++ready;
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                // A different picture in each thread, so a frame that came
                // from another context shows.
                const Image input = makeTestCard(24 + t, 16 + 2 * t);
                for (int frame = 0; frame < kFramesEach; ++frame) {
                    const Image output = renderPicture(renderer, input);
                    const int error = largestSepiaError(input, output);
                    if (error > kSepiaTolerance) {
                        failures[t] = "frame " + std::to_string(frame) + " is off by " +
                                      std::to_string(error);
                        return;
                    }
                }
                GLint current = 0;
                glGetIntegerv(GL_CURRENT_PROGRAM, &current);
                if (instance.table()->filter->program != static_cast<GLuint>(current)) {
                    failures[t] = "captured program " +
                                  std::to_string(instance.table()->filter->program) +
                                  ", drawn with " + std::to_string(current);
                }
                for (const GLuint program : spare) {
                    glDeleteProgram(program);
                }
            } catch (const std::exception& e) {
                failures[t] = e.what();
                ++ready;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
}

}  // namespace

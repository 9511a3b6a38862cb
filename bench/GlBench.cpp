// The library's per-call costs on the real GL, in process, each against the
// floor it cannot beat: the table's draw against one bare glUniform1i, load
// against compiling a pass-through shader of the same shape, and a frame
// through the sepia program against the same frame through a pass-through
// program, at three sizes.
#include <benchmark/benchmark.h>

#include <GLES2/gl2.h>

#include <memory>
#include <stdexcept>

#include "EglSession.h"
#include "GlProgram.h"
#include "PluginLibrary.h"

namespace {

// A pass-through fragment shader of the sepia shader's shape: the same
// extension line, sampler and varying, one texture fetch, no matrix.
const char* const kPassThrough =
    "#extension GL_OES_EGL_image_external : require\n"
    "precision highp float;\n"
    "uniform sampler2D texSampler;\n"
    "varying highp vec2 v_texcoord;\n"
    "void main() {\n"
    "    gl_FragColor = texture2D(texSampler, v_texcoord);\n"
    "}\n";

GLuint compileFragment(const char* source) {
    const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled == 0) {
        throw std::runtime_error("the pass-through shader does not compile");
    }
    return shader;
}

// One context, the plug-in and a table for the whole run.
struct Bench {
    EglSession session;
    PluginLibrary library{SEPIA_LIBRARY_PATH};
    PluginInstance instance{library};
    FilterPluginTable* table = instance.table();
    GLuint vertex = compileHostVertexShader();

    GLuint sepiaProgram() {
        const auto shader = static_cast<GLuint>(table->load(table, true));
        const GLuint program = linkProgram(vertex, shader);
        glDeleteShader(shader);
        EglProgramInfo info{};
        info.program = program;
        table->setUniforms(table, &info);
        return program;
    }
    GLuint passThroughProgram() {
        const GLuint shader = compileFragment(kPassThrough);
        const GLuint program = linkProgram(vertex, shader);
        glDeleteShader(shader);
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "texSampler"), 0);
        return program;
    }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void BM_DrawEntry(benchmark::State& state) {
    Bench& b = bench();
    const GLuint program = b.sepiaProgram();
    glUseProgram(program);
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.table->draw(b.table, 1920, 1080, true));
    }
    glDeleteProgram(program);
}
BENCHMARK(BM_DrawEntry);

void BM_BareUniform(benchmark::State& state) {
    Bench& b = bench();
    const GLuint program = b.sepiaProgram();
    glUseProgram(program);
    const GLint location = glGetUniformLocation(program, "texSampler");
    for (auto _ : state) {
        glUniform1i(location, 0);
        benchmark::ClobberMemory();
    }
    glDeleteProgram(program);
}
BENCHMARK(BM_BareUniform);

void BM_LoadEntry(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        const int32_t shader = b.table->load(b.table, true);
        glDeleteShader(static_cast<GLuint>(shader));
    }
}
BENCHMARK(BM_LoadEntry)->Unit(benchmark::kMicrosecond);

void BM_CompilePassThrough(benchmark::State& state) {
    bench();
    for (auto _ : state) {
        glDeleteShader(compileFragment(kPassThrough));
    }
}
BENCHMARK(BM_CompilePassThrough)->Unit(benchmark::kMicrosecond);

// One frame of state.range(0) x state.range(1) through `program`: draw into a
// framebuffer from a texture of the same size, and wait for it.
void frameThrough(benchmark::State& state, bool sepia) {
    Bench& b = bench();
    const auto width = static_cast<GLsizei>(state.range(0));
    const auto height = static_cast<GLsizei>(state.range(1));
    const GLuint program = sepia ? b.sepiaProgram() : b.passThroughProgram();
    GLuint textures[2] = {0, 0};
    glGenTextures(2, textures);
    for (const GLuint texture : textures) {
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[1], 0);
    glViewport(0, 0, width, height);
    glUseProgram(program);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, textures[0]);
    for (auto _ : state) {
        if (sepia) {
            b.table->draw(b.table, width, height, true);
        }
        drawFullScreenQuad();
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * width * height);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(2, textures);
    glDeleteProgram(program);
}

void BM_FrameSepia(benchmark::State& state) { frameThrough(state, true); }
void BM_FramePassThrough(benchmark::State& state) { frameThrough(state, false); }

#define FRAME_SIZES Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160})
BENCHMARK(BM_FrameSepia)->FRAME_SIZES->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FramePassThrough)->FRAME_SIZES->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

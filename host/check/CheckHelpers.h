#ifndef HOST_CHECK_CHECK_HELPERS_H
#define HOST_CHECK_CHECK_HELPERS_H

#include <GLES2/gl2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Conformance.h"
#include "Renderer.h"

// What the checks share, for the files that hold them.

// Fails the check with `reason`.
[[noreturn]] void fail(const std::string& reason);

std::string joined(const std::vector<std::string>& parts);
std::string hex(unsigned value);
// A status the way the ABI names it: "-6 (FILTER_NOT_SUPPORTED)".
std::string status(int32_t value);

// [gl-thread]
void drainGlErrors();
bool useTexture2D(TextureKind kind);
const char* kindName(TextureKind kind);
void skipWithoutExternalImages(TextureKind kind);

// [gl-thread] load, and what a host needs of its answer: a fragment shader
// object that compiled. Fails the check otherwise.
GLuint loadedShader(FilterPluginTable* table, TextureKind kind);

// [gl-thread] The program a host makes of the plug-in's shader.
GLuint linkedProgram(GLuint fragmentShader);

// An entry the check is about to call; a missing one fails the check rather
// than crashing it.
template <typename Entry>
Entry present(Entry entry, const char* name) {
    if (entry == nullptr) {
        fail(std::string("the table has no ") + name + " entry");
    }
    return entry;
}

// The checks beyond the core ones, each in the file of its kind.
std::string checkDestroyFrees(CheckContext& context);
std::string checkElfBuild(CheckContext& context);
std::string checkGlState(CheckContext& context);
std::string checkNothingPerFrame(CheckContext& context);
std::string checkOptions(CheckContext& context);
std::string checkPixels2D(CheckContext& context);
std::string checkPixelsExternal(CheckContext& context);
std::string checkSizes(CheckContext& context);
std::string checkSamePixels(CheckContext& context);
std::string checkThreads(CheckContext& context);

#endif  // HOST_CHECK_CHECK_HELPERS_H

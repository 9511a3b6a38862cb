// What the checks share: failing one, naming what they found, and the
// load and link every check that draws begins with.
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CheckHelpers.h"
#include "EglSession.h"
#include "GlProgram.h"
#include "HostError.h"

namespace checks {

[[noreturn]] void fail(const std::string& reason) { throw CheckFailure{reason}; }

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : "; ") + part;
    }
    return text;
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

// A status the way the ABI names it.
std::string status(int32_t value) {
    switch (value) {
        case FILTER_OK: return "0 (FILTER_OK)";
        case FILTER_NOT_SUPPORTED: return "-6 (FILTER_NOT_SUPPORTED)";
        case FILTER_INVALID_HANDLE: return "-7 (FILTER_INVALID_HANDLE)";
        default: return std::to_string(value);
    }
}

void drainGlErrors() {
    while (glGetError() != GL_NO_ERROR) {
    }
}

bool useTexture2D(TextureKind kind) { return kind == TextureKind::Texture2D; }
const char* kindName(TextureKind kind) { return useTexture2D(kind) ? "2D" : "external-image"; }

// [gl-thread]
void skipWithoutExternalImages(TextureKind kind) {
    if (!useTexture2D(kind) && !hasGlExtension("GL_OES_EGL_image_external")) {
        throw CheckSkip{"this GL has no GL_OES_EGL_image_external"};
    }
}

// [gl-thread] load, and what a host needs of its answer: a fragment shader
// object that compiled.
GLuint loadedShader(FilterPluginTable* table, TextureKind kind) {
    drainGlErrors();
    const int32_t result = present(table->load, "load")(table, useTexture2D(kind));
    if (result == 0) {
        // 0 is no shader, not a status: the plug-in could not create or
        // compile it, and its log (below) says why.
        fail("load(" + std::string(useTexture2D(kind) ? "true" : "false") +
             ") returned 0, no shader: the plug-in failed to create or compile its fragment "
             "shader (its log, if any, follows)");
    }
    if (result < 0) {
        fail("load(" + std::string(useTexture2D(kind) ? "true" : "false") + ") returned " +
             status(result) + ", expected the name of a compiled fragment shader");
    }
    const auto shader = static_cast<GLuint>(result);
    if (glIsShader(shader) == GL_FALSE) {
        fail("load returned " + std::to_string(result) + ", which is not a shader object");
    }
    GLint type = 0;
    glGetShaderiv(shader, GL_SHADER_TYPE, &type);
    if (type != GL_FRAGMENT_SHADER) {
        fail("load returned shader " + std::to_string(result) + " of type " +
             hex(static_cast<unsigned>(type)) + ", expected a fragment shader (0x8b30)");
    }
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled == 0) {
        fail("load returned shader " + std::to_string(result) +
             ", which did not compile: " + shaderLog(shader));
    }
    return shader;
}

// [gl-thread] The program a host makes of the plug-in's shader.
GLuint linkedProgram(GLuint fragmentShader) {
    try {
        const GLuint vertex = compileHostVertexShader();
        return linkProgram(vertex, fragmentShader);
    } catch (const HostError& error) {
        fail(std::string(error.what()) +
             " (the host's vertex shader provides varying highp vec2 v_texcoord)");
    }
}

void describeArgument(std::string& text, int32_t value) { text += std::to_string(value); }

void describeArgument(std::string& text, bool value) { text += value ? "true" : "false"; }

void describeArgument(std::string& text, const char* value) {
    if (value == nullptr) {
        text += "NULL";
        return;
    }
    const size_t length = strnlen(value, 33);
    const bool plain = length <= 32 && std::all_of(value, value + length, [](char c) {
                           return c >= 0x20 && c < 0x7f && c != '"';
                       });
    text += plain ? "\"" + std::string(value, length) + "\""
                  : "(" + std::string(length > 32 ? "more than 32" : std::to_string(length)) +
                        " bytes)";
}

}  // namespace checks

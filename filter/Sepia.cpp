#include "Sepia.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <android/log.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kLogTag = "PluginFilter";

// One readable block: the sampler type name fills the `%s`. The #extension
// line stays for both sampler kinds, and both sample with texture2D.
constexpr char kFragmentShaderTemplate[] =
    "#extension GL_OES_EGL_image_external : require\n"
    "precision highp float;\n"
    "uniform %s texSampler;\n"
    "varying highp vec2 v_texcoord;\n"
    "void main() {\n"
    "    vec4 color = texture2D(texSampler, v_texcoord);\n"
    "    float r = min(dot(vec3(0.393, 0.769, 0.189), color.rgb), 1.0);\n"
    "    float g = min(dot(vec3(0.349, 0.686, 0.168), color.rgb), 1.0);\n"
    "    float b = min(dot(vec3(0.272, 0.536, 0.131), color.rgb), 1.0);\n"
    "    color.rgb = vec3(r, g, b);\n"
    "    gl_FragColor = color;\n"
    "}\n";

// The query writes GL_NUM_PROGRAM_BINARY_FORMATS values, so it is given
// storage for exactly that many. Without a current context, or without the
// program-binary extension, GL writes nothing and the answer is 0.
int32_t queryFirstBinaryFormat() {
    GLint count = 0;
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS_OES, &count);
    if (count <= 0) {
        return 0;
    }
    auto* formats = static_cast<GLint*>(calloc(static_cast<size_t>(count), sizeof(GLint)));
    if (formats == nullptr) {
        return 0;
    }
    glGetIntegerv(GL_PROGRAM_BINARY_FORMATS_OES, formats);
    const int32_t first = formats[0];
    free(formats);
    return first;
}

}  // namespace

Sepia::Sepia() {
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "Sepia object is created");
    binaryFormat = queryFirstBinaryFormat();
    uniformsCaptured = false;
}

// shaderSource never outlives loadGL and the shader belongs to the host, so
// there is nothing to release here.
Sepia::~Sepia() = default;

const char* Sepia::getFragmentShader() const { return kFragmentShaderTemplate; }

int32_t Sepia::loadGL(bool useTexture2D) {
    const char* samplerType = useTexture2D ? "sampler2D" : "samplerExternalOES";
    if (asprintf(&shaderSource, kFragmentShaderTemplate, samplerType) < 0) {
        // asprintf leaves its pointer undefined on failure; no GL call is made
        // and the capture is left as it was.
        shaderSource = nullptr;
        return 0;
    }
    uniformsCaptured = false;
    const uint32_t shader = loadShader(GL_FRAGMENT_SHADER, shaderSource);
    free(shaderSource);
    shaderSource = nullptr;
    return static_cast<int32_t>(shader);
}

uint32_t Sepia::loadShader(uint32_t type, const char* source) {
    GLuint shader = glCreateShader(type);
    if (shader == 0) {
        return 0;
    }
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled != 0) {
        return shader;
    }
    GLint logLength = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &logLength);
    if (logLength > 0) {
        auto* log = static_cast<char*>(malloc(static_cast<size_t>(logLength)));
        if (log != nullptr) {
            glGetShaderInfoLog(shader, logLength, nullptr, log);
            __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Could not compile shader %d:\n%s\n",
                                static_cast<int>(type), log);
            free(log);
        }
    }
    // A failed compilation is a failure even when GL gives no log with it:
    // the host must never link a shader that did not compile.
    glDeleteShader(shader);
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "shader compilation failed type = 0x%x", type);
    return 0;
}

int32_t Sepia::releaseGL(uint32_t** names, int32_t* count) {
    *names = nullptr;
    *count = 0;
    return FILTER_OK;
}

int32_t Sepia::setExtUniformsGeneric(EglProgramInfo& info) {
    if (uniformsCaptured) {
        return FILTER_OK;
    }
    // Kept at ERROR, where existing log readers find it.
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Sepia setExtUniformsGeneric");
    program = info.program;
    uniformsCaptured = true;
    return FILTER_OK;
}

int32_t Sepia::drawGL(int32_t /*arg1*/, int32_t /*arg2*/, bool /*flag*/) {
    textureUnit = 0;
    // Looked up at every frame: the host may relink the program between frames.
    samplerLocation = glGetUniformLocation(program, "texSampler");
    checkGlError("glGetUniformLocation texSampler");
    glUniform1i(samplerLocation, textureUnit);
    checkGlError("glUniform1i sampler");
    return FILTER_OK;
}

void Sepia::checkGlError(const char* op) {
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
        __android_log_print(ANDROID_LOG_INFO, kLogTag, "after %s() glError (0x%x)\n", op, error);
    }
}

void Sepia::printGLString(const char* name, uint32_t s) {
    const auto* value = reinterpret_cast<const char*>(glGetString(s));
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "GL %s = %s\n", name, value);
}

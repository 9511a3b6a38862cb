#include "Invert.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <android/log.h>

#include <vector>

namespace {

constexpr const char* kLogTag = "Invert";

// The host's vertex shader gives v_texcoord; the sampler must be called
// texSampler. An external image needs its extension, which a GL without
// it refuses even where the shader never samples one, so only that kind
// asks for it.
constexpr char kExternalHeader[] =
    "#extension GL_OES_EGL_image_external : require\n"
    "#define SAMPLER samplerExternalOES\n";
constexpr char k2DHeader[] = "#define SAMPLER sampler2D\n";
constexpr char kShaderBody[] =
    "precision mediump float;\n"
    "uniform SAMPLER texSampler;\n"
    "varying highp vec2 v_texcoord;\n"
    "void main() {\n"
    "    vec4 color = texture2D(texSampler, v_texcoord);\n"
    "    gl_FragColor = vec4(vec3(1.0) - color.rgb, color.a);\n"
    "}\n";

// GL writes GL_NUM_PROGRAM_BINARY_FORMATS values, so the storage holds that
// many; without the extension it writes nothing and the answer is 0.
int32_t firstBinaryFormat() {
    GLint count = 0;
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS_OES, &count);
    if (count <= 0) {
        return 0;
    }
    std::vector<GLint> formats(static_cast<size_t>(count));
    glGetIntegerv(GL_PROGRAM_BINARY_FORMATS_OES, formats.data());
    return formats[0];
}

}  // namespace

// The table's Create catches what the vector may throw.
Invert::Invert() : binaryFormat(firstBinaryFormat()) {}

int32_t Invert::loadGL(bool useTexture2D) {
    programKept_ = false;
    const char* sources[] = {useTexture2D ? k2DHeader : kExternalHeader, kShaderBody};
    const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
    if (shader == 0) {
        return 0;
    }
    glShaderSource(shader, 2, sources, nullptr);
    glCompileShader(shader);
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled != 0) {
        return static_cast<int32_t>(shader);
    }
    // The compiler's log goes where the host shows a plug-in's output.
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    std::vector<char> log(static_cast<size_t>(length > 0 ? length : 1), '\0');
    glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "the shader did not compile:\n%s", log.data());
    glDeleteShader(shader);
    return 0;
}

int32_t Invert::setExtUniformsGeneric(EglProgramInfo& info) {
    if (!programKept_) {
        program_ = info.program;
        programKept_ = true;
    }
    return FILTER_OK;
}

// Looked up every frame, since the host may relink between frames. Nothing
// else is touched: the host's active unit, bindings and program stay as they
// were.
int32_t Invert::drawGL(int32_t /*arg1*/, int32_t /*arg2*/, bool /*flag*/) {
    glUniform1i(glGetUniformLocation(program_, "texSampler"), 0);
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
        __android_log_print(ANDROID_LOG_WARN, kLogTag, "GL error 0x%x in draw", error);
    }
    return FILTER_OK;
}

int32_t Invert::releaseGL(uint32_t** names, int32_t* count) {
    *names = nullptr;
    *count = 0;
    return FILTER_OK;
}

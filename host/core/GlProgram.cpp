/*
 * Compiles the host's vertex shader, links it with a fragment shader the caller supplies, and
 * draws the quad that runs the pair over the viewport. Linking and drawing share one fixed
 * attribute slot, so drawing never has to look a location up. When a compile or link fails, the
 * log is read before the object is deleted, then thrown in a HostError.
 */
#include "GlProgram.h"

#include <vector>

#include "HostError.h"

namespace {

// Maps clip space to texture space: -1 becomes 0 and 1 becomes 1, so corner (-1, 1) samples at (0,
// 1).
constexpr const char* kVertexShader =
    "attribute vec2 a_position;\n"
    "varying highp vec2 v_texcoord;\n"
    "void main() {\n"
    "    v_texcoord = a_position * 0.5 + 0.5;\n"
    "    gl_Position = vec4(a_position, 0.0, 1.0);\n"
    "}\n";

// Shaders and programs keep their logs behind the same pair of calls.
std::string infoLog(GLuint object, void(GL_APIENTRY* getLength)(GLuint, GLenum, GLint*),
                    void(GL_APIENTRY* getLog)(GLuint, GLsizei, GLsizei*, GLchar*)) {
    GLint length = 0;
    getLength(object, GL_INFO_LOG_LENGTH, &length);
    // GL's length counts the closing null and is 0 when there is no log; one zeroed byte then
    // still reads as an empty string.
    std::vector<char> log(static_cast<size_t>(length > 0 ? length : 1), '\0');
    getLog(object, static_cast<GLsizei>(log.size()), nullptr, log.data());
    std::string text = log.data();
    // One line for the user: the log's line breaks become spaces.
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::string shaderLog(GLuint shader) { return infoLog(shader, glGetShaderiv, glGetShaderInfoLog); }

GLuint compileHostVertexShader() {
    const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
    if (shader == 0) {
        throw HostError("cannot create the host's vertex shader");
    }
    glShaderSource(shader, 1, &kVertexShader, nullptr);
    glCompileShader(shader);
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled == 0) {
        const std::string log = shaderLog(shader);
        glDeleteShader(shader);
        throw HostError("the host's vertex shader does not compile: " + log);
    }
    return shader;
}

GLuint linkProgram(GLuint vertexShader, GLuint fragmentShader) {
    const GLuint program = glCreateProgram();
    if (program == 0) {
        throw HostError("cannot create a GL program");
    }
    glAttachShader(program, vertexShader);
    glAttachShader(program, fragmentShader);
    // A binding takes effect only at the next link, so this has to precede glLinkProgram.
    glBindAttribLocation(program, kPositionAttribute, "a_position");
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked == 0) {
        const std::string log = infoLog(program, glGetProgramiv, glGetProgramInfoLog);
        // Only the program goes; both shaders stay the caller's to delete.
        glDeleteProgram(program);
        throw HostError(
            "the plug-in's fragment shader does not link with the host's vertex shader: " + log);
    }
    return program;
}

void drawFullScreenQuad() {
    static const GLfloat kCorners[] = {-1.0F, -1.0F, 1.0F, -1.0F, -1.0F, 1.0F, 1.0F, 1.0F};
    // With no buffer bound, GL takes the pointer below as an address in client memory, not as an
    // offset into a buffer.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableVertexAttribArray(kPositionAttribute);
    glVertexAttribPointer(kPositionAttribute, 2, GL_FLOAT, GL_FALSE, 0, kCorners);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(kPositionAttribute);
}

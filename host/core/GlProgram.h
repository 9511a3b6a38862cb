#ifndef HOST_GL_PROGRAM_H
#define HOST_GL_PROGRAM_H

#include <GLES2/gl2.h>

#include <string>

// The host's side of the shader contract: a full-screen quad whose vertex
// shader hands the filter's fragment shader `varying highp vec2 v_texcoord`,
// (0, 0) at the first texel row of the input.
constexpr GLuint kPositionAttribute = 0;

// [gl-thread] Compiles the host's vertex shader. Throws HostError.
GLuint compileHostVertexShader();

// [gl-thread] Links the two shaders into a new program with the position
// attribute at kPositionAttribute. Throws HostError with the link log.
GLuint linkProgram(GLuint vertexShader, GLuint fragmentShader);

// [gl-thread] The shader's compiler log on one line.
std::string shaderLog(GLuint shader);

// [gl-thread] Draws the quad that covers the viewport with the current program.
void drawFullScreenQuad();

#endif  // HOST_GL_PROGRAM_H

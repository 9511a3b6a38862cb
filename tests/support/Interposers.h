#ifndef TESTS_INTERPOSERS_H
#define TESTS_INTERPOSERS_H

#include <GLES2/gl2.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>

// Switches for the stand-ins this test executable exports in place of libc,
// libstdc++ and libGLESv2 functions. Each forwards to the real function unless
// armed, and only for the cases that real parts cannot produce on demand.
namespace interposers {

// glGetShaderiv reports GL_INFO_LOG_LENGTH as 0, as some drivers do.
extern std::atomic<bool> emptyShaderLog;
// asprintf fails as if out of memory.
extern std::atomic<bool> failAsprintf;
// The next calloc(1, size) of this size fails; 0 disarms.
extern std::atomic<size_t> failCallocOfSize;
// The next operator new of this size throws std::bad_alloc; 0 disarms.
extern std::atomic<size_t> failNewOfSize;
// What calloc(1, trackedCallocSize) returned last, and whether it was freed.
extern std::atomic<size_t> trackedCallocSize;
extern std::atomic<void*> trackedBlock;
extern std::atomic<bool> trackedBlockFreed;
// glCreateShader of this type returns 0 without creating anything, as GL
// does when it runs out of memory or has lost its context; 0 disarms.
extern std::atomic<GLenum> failCreateShaderOfType;
// glGetError answers these first, in order, then asks the real GL; Mesa
// keeps only one error flag, so several pending errors come only from here.
// Fixed storage: a stand-in that allocated would meet valgrind's allocator
// in the middle. Not for concurrent use.
void queueErrors(std::initializer_list<GLenum> errors);
// How many queued errors glGetError has not answered yet.
size_t errorsLeft();
extern std::atomic<int> getErrorCalls;
// glGetIntegerv reports these program-binary formats, where Mesa has one.
extern std::atomic<bool> fakeBinaryFormats;
constexpr GLint kFakeBinaryFormats[] = {0x7A01, 0x7A02, 0x7A03};
// Spies on the real GL.
extern std::atomic<GLuint> lastCreatedShader;
extern std::atomic<int> createShaderCalls;

void reset();

}  // namespace interposers

#endif  // TESTS_INTERPOSERS_H

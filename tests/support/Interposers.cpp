#include "Interposers.h"

#include <GLES2/gl2ext.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>

namespace interposers {

std::atomic<bool> emptyShaderLog{false};
std::atomic<bool> failAsprintf{false};
std::atomic<size_t> failCallocOfSize{0};
std::atomic<size_t> failNewOfSize{0};
std::atomic<size_t> trackedCallocSize{0};
std::atomic<void*> trackedBlock{nullptr};
std::atomic<bool> trackedBlockFreed{false};
std::atomic<GLenum> failCreateShaderOfType{0};
namespace {
std::array<GLenum, 8> queuedErrors{};
size_t queuedCount = 0;
size_t nextError = 0;
}  // namespace

// Replaces whatever is still queued. Errors past the eighth are dropped, so errorsLeft() then
// reports eight.
void queueErrors(std::initializer_list<GLenum> errors) {
    queuedCount = 0;
    nextError = 0;
    for (const GLenum error : errors) {
        if (queuedCount < queuedErrors.size()) {
            queuedErrors[queuedCount++] = error;
        }
    }
}

size_t errorsLeft() { return queuedCount - nextError; }

std::atomic<int> getErrorCalls{0};
std::atomic<bool> fakeBinaryFormats{false};
std::atomic<GLuint> lastCreatedShader{0};
std::atomic<int> createShaderCalls{0};

// Also empties the error queue, but leaves an error pending in the real GL where it is.
void reset() {
    emptyShaderLog = false;
    failAsprintf = false;
    failCallocOfSize = 0;
    failNewOfSize = 0;
    trackedCallocSize = 0;
    trackedBlock = nullptr;
    trackedBlockFreed = false;
    failCreateShaderOfType = 0;
    queueErrors({});
    getErrorCalls = 0;
    fakeBinaryFormats = false;
    lastCreatedShader = 0;
    createShaderCalls = 0;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace interposers

// glibc's own entry points; dlsym itself allocates, so the allocator
// stand-ins cannot look the real functions up with it.
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void __libc_free(void* block);

extern "C" void* calloc(size_t count, size_t size) noexcept {
    using namespace interposers;
    if (count == 1 && size != 0) {
        size_t expected = size;
        // The exchange matches and disarms in one step, so only one call fails even when threads
        // race. It overwrites `expected` on a mismatch, hence the copy of `size`. A size of 0 is
        // kept out above because 0 means disarmed.
        if (failCallocOfSize.compare_exchange_strong(expected, 0)) {
            return nullptr;
        }
    }
    void* block = __libc_calloc(count, size);
    if (count == 1 && size != 0 && size == trackedCallocSize.load()) {
        trackedBlock = block;
        trackedBlockFreed = false;
    }
    return block;
}

extern "C" void free(void* block) noexcept {
    using namespace interposers;
    // trackedBlock is null until a block is tracked, so without the null check free(nullptr) would
    // count as its release.
    if (block != nullptr && block == trackedBlock.load()) {
        trackedBlockFreed = true;
    }
    __libc_free(block);
}

extern "C" int asprintf(char** out, const char* format, ...) noexcept {
    if (interposers::failAsprintf) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    const int result = vasprintf(out, format, args);
    va_end(args);
    return result;
}

void* operator new(std::size_t size) {
    size_t expected = size;
    if (size != 0 && interposers::failNewOfSize.compare_exchange_strong(expected, 0)) {
        throw std::bad_alloc();
    }
    // operator new may not return null, which malloc may do for 0 bytes, so one byte is asked for.
    // The memory comes from malloc because the operators delete below hand it to free.
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { std::free(block); }

extern "C" GL_APICALL void GL_APIENTRY glGetShaderiv(GLuint shader, GLenum pname, GLint* params) {
    static const auto real = interposers::next<void (*)(GLuint, GLenum, GLint*)>("glGetShaderiv");
    real(shader, pname, params);
    if (pname == GL_INFO_LOG_LENGTH && interposers::emptyShaderLog) {
        *params = 0;
    }
}

extern "C" GL_APICALL GLuint GL_APIENTRY glCreateShader(GLenum type) {
    static const auto real = interposers::next<GLuint (*)(GLenum)>("glCreateShader");
    // A forced failure skips the real GL, so it leaves no GL error behind. It is still counted,
    // and lastCreatedShader becomes 0.
    const GLuint shader = type == interposers::failCreateShaderOfType ? 0 : real(type);
    interposers::lastCreatedShader = shader;
    ++interposers::createShaderCalls;
    return shader;
}

extern "C" GL_APICALL GLenum GL_APIENTRY glGetError() {
    static const auto real = interposers::next<GLenum (*)()>("glGetError");
    ++interposers::getErrorCalls;
    // Both indices are equal once the queue is used up, or when nothing was queued; from then on
    // the real GL answers.
    if (interposers::nextError == interposers::queuedCount) {
        return real();
    }
    return interposers::queuedErrors[interposers::nextError++];
}

extern "C" GL_APICALL void GL_APIENTRY glGetIntegerv(GLenum pname, GLint* data) {
    static const auto real = interposers::next<void (*)(GLenum, GLint*)>("glGetIntegerv");
    // The count and the list are faked together, so a buffer sized by the first query, three
    // entries, fits what the second one copies.
    if (interposers::fakeBinaryFormats && pname == GL_NUM_PROGRAM_BINARY_FORMATS_OES) {
        *data = static_cast<GLint>(std::size(interposers::kFakeBinaryFormats));
        return;
    }
    if (interposers::fakeBinaryFormats && pname == GL_PROGRAM_BINARY_FORMATS_OES) {
        std::copy(std::begin(interposers::kFakeBinaryFormats),
                  std::end(interposers::kFakeBinaryFormats), data);
        return;
    }
    real(pname, data);
}

#ifndef TESTS_FUZZ_TABLE_OPS_H
#define TESTS_FUZZ_TABLE_OPS_H

#include <cstdint>

// The table fuzzer's operations: each input byte that starts a step picks
// one, modulo kOpCount; the bytes after it are its arguments. The seeds are
// written in these numbers.
enum TableOp : uint8_t {
    kCreate,
    kDestroy,
    kGuards,
    kConstants,
    kLoad,
    kLink,
    kSetUniforms,
    kSetUniformsLinked,
    kSetUniformsNull,
    kDraw,
    kPendingError,
    kOptions,
    kRelease,
    kOpCount
};

#endif  // TESTS_FUZZ_TABLE_OPS_H

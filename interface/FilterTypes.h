/*
 * Types shared by a filter host and a filter plug-in. This header is plain C
 * so that hosts written in C can include it as well as C++ ones.
 */
#ifndef FILTER_TYPES_H
#define FILTER_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* Results of the filter operations: 32-bit signed status integers. A shader
 * name returned by loading shares the same result, 0 meaning failure. */
enum {
    FILTER_OK = 0,             /* success */
    FILTER_NOT_SUPPORTED = -6, /* the filter does not support the operation */
    FILTER_INVALID_HANDLE = -7 /* null table, or a table without a filter object */
};

/*
 * Description of the host's linked program. The record belongs to the host:
 * only the GL program name at byte offset 16 is read by a filter, nothing
 * before it and nothing after it. A host fills `hostFields` and whatever it
 * appends after `program` with data of its own.
 */
typedef struct EglProgramInfo {
    uint8_t hostFields[16];
    uint32_t program; /* GL program name */
} EglProgramInfo;

/* Hosts and filters built separately compare these numbers and read this
 * offset: both are ABI, and a changed one must not build. */
#if defined(__cplusplus)
#define FILTER_TYPES_ASSERT(cond, what) static_assert(cond, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define FILTER_TYPES_ASSERT(cond, what) _Static_assert(cond, what)
#endif
#ifdef FILTER_TYPES_ASSERT
FILTER_TYPES_ASSERT(FILTER_OK == 0, "FILTER_OK is 0");
FILTER_TYPES_ASSERT(FILTER_NOT_SUPPORTED == -6, "FILTER_NOT_SUPPORTED is -6");
FILTER_TYPES_ASSERT(FILTER_INVALID_HANDLE == -7, "FILTER_INVALID_HANDLE is -7");
FILTER_TYPES_ASSERT(offsetof(EglProgramInfo, program) == 16,
                    "the program name sits at byte offset 16");
#undef FILTER_TYPES_ASSERT
#endif

#endif /* FILTER_TYPES_H */

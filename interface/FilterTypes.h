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

#if defined(__cplusplus)
static_assert(offsetof(EglProgramInfo, program) == 16, "the program name sits at byte offset 16");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(offsetof(EglProgramInfo, program) == 16, "the program name sits at byte offset 16");
#endif

#endif /* FILTER_TYPES_H */

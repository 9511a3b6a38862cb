/*
 * The plug-in boundary: what a filter host includes.
 *
 * A host loads the shared library at run time, resolves `Create` and
 * `Destroy` by their plain names, and makes every other call through the
 * table that `Create` returns. Each entry takes the table itself first. Each
 * entry first tests the table and its `filter` field and, if either is null,
 * returns the guard value noted on it without logging anything.
 *
 * [gl-thread]: the host's GL context must be current on the calling thread.
 * One table is used by one thread at a time; separate tables share nothing.
 *
 * Expected order: Create; load; the host links its program; setUniforms;
 * for each frame draw, then the host's draw call; release; Destroy.
 *
 * The header is plain C as well as C++: a C host sees `filter` as a pointer to
 * an incomplete type and never dereferences it.
 *
 * `filter` points to the library's filter class, `Sepia` unless
 * FILTER_PLUGIN_CLASS names another. A filter library of its own defines
 * FILTER_PLUGIN_CLASS (and FILTER_PLUGIN_HEADER, for FilterPluginTable.cpp)
 * for every source file of the library, and declares the class before this
 * header is included, which lets the name carry a namespace. Whatever the
 * name, the field is one pointer at the same offset: hosts see the same record.
 */
#ifndef FILTER_PLUGIN_TABLE_H
#define FILTER_PLUGIN_TABLE_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "FilterTypes.h"

#define FILTER_TABLE_EXPORT __attribute__((visibility("default")))

#ifndef FILTER_PLUGIN_CLASS
#define FILTER_PLUGIN_CLASS Sepia
#ifdef __cplusplus
class Sepia;
#else
struct Sepia;
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FilterPluginTable FilterPluginTable;

struct FilterPluginTable {
    /* Always 1 in a table that Create returned. */
    int32_t marker;

    /* The vendor string, a constant owned by the library. Guard: NULL. */
    const char* (*getVendor)(FilterPluginTable* table);

    /* The filter name, a constant owned by the library. Guard: NULL. */
    const char* (*getName)(FilterPluginTable* table);

    /* 1 when the table holds a filter object. Guard: 0. */
    int32_t (*isValid)(FilterPluginTable* table);

    /* Whether the filter renders with the host's primary program. Guard: true. */
    bool (*usePrimaryProgram)(FilterPluginTable* table);

    /* Hands over the host's linked program. Only the first call after Create
     * and after each load is taken; later ones return FILTER_OK and change
     * nothing. The record is read, never kept. Guard: FILTER_INVALID_HANDLE,
     * also for a NULL record. */
    int32_t (*setUniforms)(FilterPluginTable* table, EglProgramInfo* info);

    /* [gl-thread] Compiles the fragment shader for an ordinary 2D texture
     * (true) or an external-image texture (false). Returns the shader object
     * name, which then belongs to the host (attach, link, delete), or 0 when it
     * could not be created or compiled; the compiler log goes to the Android
     * log. Each call returns a new shader. Guard: FILTER_INVALID_HANDLE. */
    int32_t (*load)(FilterPluginTable* table, bool useTexture2D);

    /* [gl-thread] Before each frame, with the captured program current and
     * the input texture bound to unit 0: binds the filter's sampler to unit 0
     * and logs pending GL errors. The two integers and the flag are passed on
     * unchanged. Guard: FILTER_INVALID_HANDLE. */
    int32_t (*draw)(FilterPluginTable* table, int32_t arg1, int32_t arg2, bool flag);

    /* Always NULL. */
    void (*reservedEntry)(void);

    /* The constant 2. Guard: FILTER_INVALID_HANDLE. */
    int32_t (*getFixedCode)(FilterPluginTable* table);

    /* The first program-binary format GL reported when the table was created,
     * 0 when it reported none. Guard: FILTER_INVALID_HANDLE. */
    int32_t (*getBinaryFormat)(FilterPluginTable* table);

    /* Option requests; this filter answers FILTER_NOT_SUPPORTED to every one.
     * Guard: FILTER_INVALID_HANDLE. */
    int32_t (*setIntOption)(FilterPluginTable* table, const char* name, int32_t value);
    int32_t (*setStrOption)(FilterPluginTable* table, const char* name, const char* value);

    /* Stores, through the two out-parameters, an array of GL object names for
     * the host to release and its length (this filter: NULL and 0) and
     * returns FILTER_OK. Guard: FILTER_INVALID_HANDLE, out-parameters left
     * untouched, also when either of them is NULL. */
    int32_t (*release)(FilterPluginTable* table, uint32_t** names, int32_t* count);

    /* The filter object, owned by the table. */
#ifdef __cplusplus
    FILTER_PLUGIN_CLASS* filter;
#else
    struct FILTER_PLUGIN_CLASS* filter;
#endif
};

/* Allocates a table and its filter. [gl-thread] Returns NULL when either
 * cannot be allocated; no exception leaves it. The host owns the table until
 * it passes it to Destroy. */
FILTER_TABLE_EXPORT FilterPluginTable* Create(void);

/* Deletes the filter and frees the table; NULL is ignored. GL objects the host
 * received from load stay the host's. */
FILTER_TABLE_EXPORT void Destroy(FilterPluginTable* table);

#ifdef __cplusplus
}
#endif

/* The record is shared with hosts built separately: its LP64 layout is fixed. */
#if defined(__LP64__) && (defined(__cplusplus) || __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define FILTER_TABLE_ASSERT(cond, what) static_assert(cond, what)
#else
#define FILTER_TABLE_ASSERT(cond, what) _Static_assert(cond, what)
#endif
FILTER_TABLE_ASSERT(sizeof(FilterPluginTable) == 120, "table size");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, marker) == 0, "marker offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, getVendor) == 8, "getVendor offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, getName) == 16, "getName offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, isValid) == 24, "isValid offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, usePrimaryProgram) == 32,
                    "usePrimaryProgram offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, setUniforms) == 40, "setUniforms offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, load) == 48, "load offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, draw) == 56, "draw offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, reservedEntry) == 64, "reservedEntry offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, getFixedCode) == 72, "getFixedCode offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, getBinaryFormat) == 80, "getBinaryFormat offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, setIntOption) == 88, "setIntOption offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, setStrOption) == 96, "setStrOption offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, release) == 104, "release offset");
FILTER_TABLE_ASSERT(offsetof(FilterPluginTable, filter) == 112, "filter offset");
#undef FILTER_TABLE_ASSERT
#endif

#endif /* FILTER_PLUGIN_TABLE_H */

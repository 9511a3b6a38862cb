// IFilterPlugin: the interface every filter of this plug-in ABI derives from.
//
// Life cycle, as a host drives it through the plug-in's operation table:
//   1. Create     - builds the table and the filter; the host's GL context must
//                   be current, because a filter may query GL while constructing.
//   2. load       - loadGL(useTexture2D) compiles the fragment shader for an
//                   ordinary 2D texture (true) or an external-image texture
//                   (false) and hands the shader object to the host.
//   3. link       - the host links that shader with its own vertex shader,
//                   which provides `varying highp vec2 v_texcoord`.
//   4. setUniforms - setExtUniformsGeneric(info) lets the filter keep the
//                   name of the host's linked program.
//   5. draw       - drawGL() before each frame, with that program current and
//                   the input texture bound to texture unit 0; then the host's
//                   own draw call.
//   6. release    - the filter reports GL objects it hands back for release.
//   7. Destroy    - deletes the filter through the virtual deleting destructor
//                   and frees the table.
//
// Every operation has a default, so a filter overrides only what it supports.
// The order of the virtual functions is part of the ABI: hosts and filters
// built separately share this vtable layout, so never reorder, insert or remove
// a slot. All members are inline; FILTER_KEEP makes each translation unit emit
// them, so the library exports all of them as weak symbols even where the
// compiler would inline them away.
#ifndef IFILTER_PLUGIN_H
#define IFILTER_PLUGIN_H

#include <cstdint>

#include "FilterTypes.h"

#define FILTER_EXPORT __attribute__((visibility("default")))
#define FILTER_KEEP __attribute__((used))

class FILTER_EXPORT IFilterPlugin {
public:
    FILTER_KEEP IFilterPlugin() {}

    FILTER_KEEP virtual const char* getVendorName() { return nullptr; }
    FILTER_KEEP virtual const char* getFilterName() { return nullptr; }
    FILTER_KEEP virtual int32_t getVersion() { return 0; }
    FILTER_KEEP virtual int32_t getExtFilterType() { return FILTER_NOT_SUPPORTED; }
    FILTER_KEEP virtual int32_t getSupportedFormat() { return FILTER_NOT_SUPPORTED; }
    FILTER_KEEP virtual bool getUsePrimaryProgram() { return true; }
    FILTER_KEEP virtual int32_t setIntExtOption(const char* /*name*/, int32_t /*value*/) {
        return FILTER_OK;
    }
    FILTER_KEEP virtual int32_t setStrExtOption(const char* /*name*/, const char* /*value*/) {
        return FILTER_OK;
    }
    FILTER_KEEP virtual int32_t setExtUniformsGeneric(EglProgramInfo& /*info*/) {
        return FILTER_OK;
    }
    FILTER_KEEP virtual int32_t loadGL(bool /*useTexture2D*/) { return FILTER_NOT_SUPPORTED; }
    FILTER_KEEP virtual int32_t drawGL(int32_t /*arg1*/, int32_t /*arg2*/, bool /*flag*/) {
        return FILTER_NOT_SUPPORTED;
    }
    // Last in the vtable: complete-object destructor, then deleting destructor.
    FILTER_KEEP virtual ~IFilterPlugin() {}
};

#endif  // IFILTER_PLUGIN_H

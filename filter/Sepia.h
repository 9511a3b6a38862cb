// Sepia: the library's one filter. It compiles a fragment shader that maps
// every sampled colour through the sepia matrix, keeps the name of the program
// the host links with it, and binds that program's sampler to texture unit 0
// before each frame.
#ifndef SEPIA_H
#define SEPIA_H

#include <cstdint>

#include "IFilterPlugin.h"

class FILTER_EXPORT Sepia : public IFilterPlugin {
public:
    // [gl-thread] Queries the program-binary formats of the current context.
    Sepia();
    ~Sepia() override;

    FILTER_KEEP const char* getFilterName() override { return "SEPIA"; }
    FILTER_KEEP bool getUsePrimaryProgram() override { return true; }
    FILTER_KEEP int32_t setIntExtOption(const char* /*name*/, int32_t /*value*/) override {
        return FILTER_NOT_SUPPORTED;
    }
    FILTER_KEEP int32_t setStrExtOption(const char* /*name*/, const char* /*value*/) override {
        return FILTER_NOT_SUPPORTED;
    }
    // Keeps info.program on the first call after construction or loadGL.
    int32_t setExtUniformsGeneric(EglProgramInfo& info) override;
    // [gl-thread] Returns a new compiled fragment shader, or 0.
    int32_t loadGL(bool useTexture2D) override;
    // [gl-thread] Sets "texSampler" of the captured program to unit 0.
    int32_t drawGL(int32_t arg1, int32_t arg2, bool flag) override;

    // Not an override of getVendorName, which keeps the base default: the
    // table's vendor entry calls this directly.
    FILTER_KEEP const char* getFilterVendor() { return "QUORVEN_MOBILE"; }
    // The shader template; its one conversion takes the sampler type name.
    const char* getFragmentShader() const;
    // [gl-thread] Creates and compiles one shader; 0 on failure.
    uint32_t loadShader(uint32_t type, const char* source);
    // Reports no GL objects: stores a null array and a count of 0.
    int32_t releaseGL(uint32_t** names, int32_t* count);

    // [gl-thread] Logs, and so clears, every pending GL error after `op`.
    static void checkGlError(const char* op);
    // [gl-thread] Logs the GL string `s` under the label `name`.
    static void printGLString(const char* name, uint32_t s);

    char* shaderSource = nullptr;   // lives only inside one loadGL call
    bool uniformsCaptured = false;  // cleared by construction and by loadGL
    int32_t textureUnit = 0;
    int32_t samplerLocation = -1;
    uint32_t program = 0;  // the host's program, 0 until one is captured
    int32_t binaryFormat = 0;
};

#endif  // SEPIA_H

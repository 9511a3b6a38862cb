// Invert: a filter of its own on the installed headers. Its shader turns every
// sampled colour into its complement and keeps the alpha; the rest is what any
// filter of this ABI does: compile the shader, keep the host's program, and
// bind the program's sampler to texture unit 0 before each frame.
#ifndef INVERT_H
#define INVERT_H

#include <cstdint>

#include "IFilterPlugin.h"

class FILTER_EXPORT Invert : public IFilterPlugin {
public:
    // [gl-thread] Asks GL for its program-binary formats.
    Invert();

    const char* getFilterName() override { return "INVERT"; }
    // Options this filter does not have are refused, whatever their name.
    int32_t setIntExtOption(const char* /*name*/, int32_t /*value*/) override {
        return FILTER_NOT_SUPPORTED;
    }
    int32_t setStrExtOption(const char* /*name*/, const char* /*value*/) override {
        return FILTER_NOT_SUPPORTED;
    }
    // Keeps info.program on the first call after construction or loadGL.
    int32_t setExtUniformsGeneric(EglProgramInfo& info) override;
    // [gl-thread] A new compiled fragment shader, or 0.
    int32_t loadGL(bool useTexture2D) override;
    // [gl-thread] Sets "texSampler" of the kept program to unit 0.
    int32_t drawGL(int32_t arg1, int32_t arg2, bool flag) override;

    // What the table's source asks of its class beyond IFilterPlugin.
    const char* getFilterVendor() { return "EXAMPLE"; }
    // Hands back no GL objects: a null array and a count of 0.
    int32_t releaseGL(uint32_t** names, int32_t* count);
    int32_t binaryFormat = 0;  // the first program-binary format, 0 for none

private:
    bool programKept_ = false;  // cleared by construction and by loadGL
    uint32_t program_ = 0;
};

#endif  // INVERT_H

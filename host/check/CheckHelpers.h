#ifndef HOST_CHECK_CHECK_HELPERS_H
#define HOST_CHECK_CHECK_HELPERS_H

#include <GLES2/gl2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Conformance.h"
#include "CrashReport.h"
#include "LocalityProbe.h"
#include "Renderer.h"

// What the checks share, for the files that hold them. A namespace of their
// own, since short names like fail() and kindName() would otherwise be free
// to collide with the rest of the host.
namespace checks {

// Fails the check with `reason`.
[[noreturn]] void fail(const std::string& reason);

std::string joined(const std::vector<std::string>& parts);
std::string hex(unsigned value);
// A status the way the ABI names it: "-6 (FILTER_NOT_SUPPORTED)".
std::string status(int32_t value);

// [gl-thread]
void drainGlErrors();
bool useTexture2D(TextureKind kind);
const char* kindName(TextureKind kind);
void skipWithoutExternalImages(TextureKind kind);

// [gl-thread] load, and what a host needs of its answer: a fragment shader
// object that compiled. Fails the check otherwise.
GLuint loadedShader(FilterPluginTable* table, TextureKind kind);

// [gl-thread] The program a host makes of the plug-in's shader.
GLuint linkedProgram(GLuint fragmentShader);

// [gl-thread] A renderer of 2D frames for `table`, as `filter-host render`
// makes one; fails the check when the program does not come.
FrameRenderer makeRenderer(CheckContext& context, FilterPluginTable* table);
// [gl-thread] The test card through `renderer`; fails the check naming it.
std::vector<uint8_t> renderCard(FrameRenderer& renderer);
// The largest difference of any channel between two renders.
int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// [gl-thread] What the locality probe finds through `renderer`; fails the
// check when the probe cannot render.
LocalityFinding probedLocality(FrameRenderer& renderer);

// A call's arguments as a crash or time-out line names them: numbers and
// flags as they are, a short plain string quoted, anything else by its
// size; pointers are left out.
void describeArgument(std::string& text, int32_t value);
void describeArgument(std::string& text, bool value);
void describeArgument(std::string& text, const char* value);
template <typename Pointer>
void describeArgument(std::string& /*text*/, Pointer* /*value*/) {}

// A table entry called under a step named with the call, "draw(1, 1,
// true)", so that a crash or hang in it says which call with which
// arguments.
template <typename Result, typename... Args>
class NamedEntry {
public:
    NamedEntry(Result (*entry)(FilterPluginTable*, Args...), const char* name)
        : entry_(entry), name_(name) {}

    Result operator()(FilterPluginTable* table, Args... args) const {
        std::string call = std::string(name_) + "(";
        const size_t open = call.size();
        ((describeArgument(call, args), call += ", "), ...);
        if (call.size() > open) {
            call.resize(call.size() - 2);
        }
        call += ")";
        const PluginStep step(call.c_str());
        return entry_(table, args...);
    }

private:
    Result (*entry_)(FilterPluginTable*, Args...);
    const char* name_;
};

// An entry the check is about to call, named as above; a missing one fails
// the check rather than crashing it.
template <typename Result, typename... Args>
NamedEntry<Result, Args...> present(Result (*entry)(FilterPluginTable*, Args...),
                                    const char* name) {
    if (entry == nullptr) {
        fail(std::string("the table has no ") + name + " entry");
    }
    return {entry, name};
}

// The checks beyond the core ones, each in the file of its kind.
std::string checkDestroyFrees(CheckContext& context);
std::string checkElfBuild(CheckContext& context);
std::string checkGlState(CheckContext& context);
std::string checkNothingPerFrame(CheckContext& context);
std::string checkOptions(CheckContext& context);
std::string checkOptionChanges(CheckContext& context);
std::string checkOptionTables(CheckContext& context);
std::string checkPixelLocal(CheckContext& context);
std::string checkPixels2D(CheckContext& context);
std::string checkPixelsExternal(CheckContext& context);
std::string checkPortability(CheckContext& context);
std::string checkSizes(CheckContext& context);
std::string checkSamePixels(CheckContext& context);
std::string checkSandbox(CheckContext& context);
std::string checkThreads(CheckContext& context);

}  // namespace checks

#endif  // HOST_CHECK_CHECK_HELPERS_H

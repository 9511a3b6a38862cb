/*
 * Tests a filter plug-in through its C function table, and builds the list of checks with the
 * name, promise and function of each. A check takes what it needs from its CheckContext, then
 * either calls fail, which must not return because the code after it relies on what was tested, or
 * returns a detail for the report, empty when there is nothing to add. The GL checks load a
 * shader, link it and only then look at the program or call setUniforms and draw. Where several
 * faults can show at once they are gathered and joined, so that one run names them together.
 */
#include "Conformance.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CheckHelpers.h"
#include "ElfBuild.h"
#include "GlProgram.h"
#include "HostError.h"
#include "Image.h"
#include "ImageCompare.h"
#include "PictureRender.h"
#include "Renderer.h"
#include "TestCard.h"

namespace checks {
namespace {

// What checkLoad expects of texSampler. The choice is left to useTexture2D, so the check follows
// the same rule for a kind as other users of that function.
GLenum samplerTypeFor(TextureKind kind) {
    return useTexture2D(kind) ? GL_SAMPLER_2D : GL_SAMPLER_EXTERNAL_OES;
}
// Used in failure messages only. A type outside the three samplers is given by its number, so a
// texSampler declared as a plain float, say, still gives a message that can be looked up.
std::string samplerTypeName(GLenum type) {
    switch (type) {
        case GL_SAMPLER_2D: return "sampler2D";
        case GL_SAMPLER_EXTERNAL_OES: return "samplerExternalOES";
        case GL_SAMPLER_CUBE: return "samplerCube";
        default: return "a uniform of type " + hex(type);
    }
}

// [gl-thread] The type of the active uniform texSampler in `program`.
GLenum samplerType(GLuint program) {
    // Stays 0 if the query fails, in which case the loop does not run and the failure below
    // reports no active uniforms.
    GLint count = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    std::vector<std::string> names;
    for (GLint i = 0; i < count; ++i) {
        // Zeroed anew for each uniform, so a query that writes nothing yields an empty name and
        // not the one before it. GL cuts a longer name to fit, with its NUL, so the conversion to
        // a string ends within the array.
        char name[256] = {};
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program, static_cast<GLuint>(i), sizeof(name), nullptr, &size, &type,
                           name);
        if (std::string(name) == "texSampler") {
            return type;
        }
        names.emplace_back(name);
    }
    // Reached also when the shader declares texSampler but never uses it: the linker may drop a
    // uniform that has no effect on the output, and then it is not active. The names seen are
    // listed to tell that case from a misspelt one.
    fail("the linked program has no active uniform texSampler (active uniforms: " +
         (names.empty() ? std::string("none") : joined(names)) + ")");
}

// The answers every entry owes a table it cannot serve: `entries` holds the
// functions, `argument` is what they are given (null, or a table without a
// filter).
std::string guardProblems(const FilterPluginTable& entries, FilterPluginTable* argument) {
    // Filled without stopping at the first wrong answer. The callers take an empty result to mean
    // that every guard held, so joined has to give an empty string for an empty list.
    std::vector<std::string> problems;
    // Compares the pointer alone and does not read the text, since a string returned for an
    // unusable table may not be readable.
    const auto expectNull = [&](const char* name, const char* got) {
        if (got != nullptr) {
            problems.push_back(std::string(name) + " returned a string, expected null");
        }
    };
    const auto expectStatus = [&](const char* name, int32_t got, int32_t expected) {
        if (got != expected) {
            problems.push_back(std::string(name) + " returned " + status(got) + ", expected " +
                               status(expected));
        }
    };
    // Records a missing entry once and answers false, so the call is skipped and the entries after
    // it are still tried.
    const auto has = [&](const void* entry, const char* name) {
        if (entry == nullptr) {
            problems.push_back(std::string(name) + " is missing");
        }
        return entry != nullptr;
    };
    // The entries have different signatures, so each pointer is cast to const void* to let one
    // lambda test them all; it is never called through that type.
    if (has(reinterpret_cast<const void*>(entries.getVendor), "getVendor")) {
        expectNull("getVendor", present(entries.getVendor, "getVendor")(argument));
    }
    if (has(reinterpret_cast<const void*>(entries.getName), "getName")) {
        expectNull("getName", present(entries.getName, "getName")(argument));
    }
    // The guard value here is 0, not the FILTER_INVALID_HANDLE expected of the entries from
    // setUniforms on.
    if (has(reinterpret_cast<const void*>(entries.isValid), "isValid")) {
        expectStatus("isValid", present(entries.isValid, "isValid")(argument), 0);
    }
    // The order of the two operands matters: has must come first, so that a null entry is reported
    // as missing and not called. The guard value is true, so an entry that answers false for an
    // unusable table is a problem.
    if (has(reinterpret_cast<const void*>(entries.usePrimaryProgram), "usePrimaryProgram") &&
        !present(entries.usePrimaryProgram, "usePrimaryProgram")(argument)) {
        problems.emplace_back("usePrimaryProgram returned false, expected true");
    }
    // Must be a real object, though the guard should answer before using it: with a null pointer
    // here, a refusal could be due to the info and not to the table.
    EglProgramInfo info{};
    if (has(reinterpret_cast<const void*>(entries.setUniforms), "setUniforms")) {
        expectStatus("setUniforms", present(entries.setUniforms, "setUniforms")(argument, &info),
                     FILTER_INVALID_HANDLE);
    }
    if (has(reinterpret_cast<const void*>(entries.load), "load")) {
        expectStatus("load", present(entries.load, "load")(argument, true), FILTER_INVALID_HANDLE);
    }
    if (has(reinterpret_cast<const void*>(entries.draw), "draw")) {
        expectStatus("draw", present(entries.draw, "draw")(argument, 1, 1, true),
                     FILTER_INVALID_HANDLE);
    }
    if (has(reinterpret_cast<const void*>(entries.getFixedCode), "getFixedCode")) {
        expectStatus("getFixedCode", present(entries.getFixedCode, "getFixedCode")(argument),
                     FILTER_INVALID_HANDLE);
    }
    if (has(reinterpret_cast<const void*>(entries.getBinaryFormat), "getBinaryFormat")) {
        expectStatus("getBinaryFormat",
                     present(entries.getBinaryFormat, "getBinaryFormat")(argument),
                     FILTER_INVALID_HANDLE);
    }
    if (has(reinterpret_cast<const void*>(entries.setIntOption), "setIntOption")) {
        expectStatus("setIntOption",
                     present(entries.setIntOption, "setIntOption")(argument, "name", 1),
                     FILTER_INVALID_HANDLE);
    }
    if (has(reinterpret_cast<const void*>(entries.setStrOption), "setStrOption")) {
        expectStatus("setStrOption",
                     present(entries.setStrOption, "setStrOption")(argument, "name", "value"),
                     FILTER_INVALID_HANDLE);
    }
    if (has(reinterpret_cast<const void*>(entries.release), "release")) {
        // Values that a write would change: names points at a local array and count holds a number
        // unlikely to be written by chance. A release that refuses but first sets null and 0 is
        // caught by both comparisons, even when its status is right.
        uint32_t untouched[1] = {0};
        uint32_t* names = untouched;
        int32_t count = 12345;
        expectStatus("release", present(entries.release, "release")(argument, &names, &count),
                     FILTER_INVALID_HANDLE);
        if (names != untouched || count != 12345) {
            problems.emplace_back("release wrote its out-parameters, expected them left alone");
        }
    }
    return joined(problems);
}

// The bytes a string from the plug-in holds, up to a limit: it must be
// short, printable text with its NUL.
std::string identityText(const char* text, const char* entry) {
    // Up to 256 characters pass, with the NUL as the 257th byte. The loop condition reads
    // text[256] before the limit is tested, so at most 257 bytes are read however long the text
    // runs on. The characters are copied, so the result does not depend on how long the plug-in
    // keeps its string.
    constexpr size_t kLimit = 256;
    if (text == nullptr) {
        fail(std::string(entry) + " returned null, expected a string");
    }
    std::string value;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        if (i == kLimit) {
            fail(std::string(entry) + " returned text with no NUL in its first 256 bytes");
        }
        // Unsigned, because plain char may be signed: byte 0xC3 of a UTF-8 letter would then be
        // -61, fall below 0x20 and be refused as a control character. As 195 it passes, as do the
        // other bytes from 0x80 up.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            fail(std::string(entry) + " returned text with control character " + hex(c) +
                 " at byte " + std::to_string(i));
        }
        value += static_cast<char>(c);
    }
    if (value.empty()) {
        fail(std::string(entry) + " returned an empty string");
    }
    return value;
}

// ---------------------------------------------------------------------------
// The checks.

std::string checkLoads(CheckContext& context) {
    // Opens a library of its own, so that a HostError from the constructor becomes this check's
    // failure, with the error's own text as the reason.
    try {
        const PluginLibrary library(context.options().plugin);
    } catch (const HostError& error) {
        fail(error.what());
    }
    return "dlopen with RTLD_NOW; Create and Destroy found by their C names";
}

// Calls Create directly and not through newTable, so that a null or half-filled table is judged
// here, problem by problem. The session is asked for first, for its effect alone, so it is in
// place before the plug-in runs.
std::string checkCreate(CheckContext& context) {
    const PluginLibrary& library = context.library();
    context.session();
    FilterPluginTable* created = nullptr;
    {
        // The block ends the step as soon as Create returns, so the tests below do not count as
        // part of it.
        const PluginStep step("Create()");
        created = library.create()();
    }
    // Takes ownership before the first test, so that the table is given to Destroy when the
    // function returns. A unique_ptr does not call its deleter for null, so a Create that returned
    // null does not lead to Destroy(NULL), which has a check of its own.
    const std::unique_ptr<FilterPluginTable, PluginLibrary::DestroyFunction> owned(
        created, library.destroy());
    FilterPluginTable* table = owned.get();
    if (table == nullptr) {
        fail("Create returned null, expected a table");
    }
    std::vector<std::string> problems;
    if (table->marker != 1) {
        problems.push_back("marker is " + std::to_string(table->marker) + ", expected 1");
    }
    // The offsets in this message and the one about the filter are plain text, not computed, so
    // they have to be changed by hand if the table's layout changes.
    if (table->reservedEntry != nullptr) {
        problems.emplace_back("the reserved entry at offset 64 is set, expected null");
    }
    for (const TableEntry& e : tableEntries(*table)) {
        if (e.entry == nullptr) {
            problems.push_back(std::string("entry ") + e.name + " is null");
        }
    }
    if (table->filter == nullptr) {
        problems.emplace_back("the table holds no filter object (offset 112 is null)");
    }
    if (!problems.empty()) {
        fail(joined(problems));
    }
    return "marker 1, reserved entry null, twelve entries and a filter object";
}

std::string checkGuardsOnNullTable(CheckContext& context) {
    // A sound table is needed only as the source of the function pointers; the null goes in as
    // their argument.
    const FilterPluginTable* table = context.newTable();
    const std::string problems = guardProblems(*table, nullptr);
    if (!problems.empty()) {
        fail("on a null table: " + problems);
    }
    return "";
}

std::string checkGuardsOnTableWithoutFilter(CheckContext& context) {
    // The same functions, given a table whose filter field is null.
    FilterPluginTable withoutFilter = *context.newTable();
    // Only the copy is changed. Clearing the field in the table from newTable would lose its
    // pointer to the filter object before the table is destroyed.
    withoutFilter.filter = nullptr;
    const std::string problems = guardProblems(withoutFilter, &withoutFilter);
    if (!problems.empty()) {
        fail("on a table without a filter: " + problems);
    }
    return "";
}

// There is no answer to compare: the check passes if control comes back. A crash ends only the
// child process that the check runs in.
std::string checkDestroyNull(CheckContext& context) {
    const PluginStep step("Destroy(NULL)");
    context.library().destroy()(nullptr);
    return "";
}

// The texts go into the detail byte for byte, quotes and all; escaping is left to the printing
// side (CheckReports.h).
std::string checkIdentity(CheckContext& context) {
    FilterPluginTable* table = context.newTable();
    const std::string vendor =
        identityText(present(table->getVendor, "getVendor")(table), "getVendor");
    const std::string name = identityText(present(table->getName, "getName")(table), "getName");
    return "vendor \"" + vendor + "\", name \"" + name + "\"";
}

// The skip comes before the load, so a driver without external images is not held against the
// plug-in. The sampler's type is read from the linked program and not searched for in the source,
// so it is what GL will really sample with. It has to agree with the kind, because a
// samplerExternalOES reads the external texture target and a sampler2D the 2D one.
std::string checkLoad(CheckContext& context, TextureKind kind) {
    FilterPluginTable* table = context.newTable();
    skipWithoutExternalImages(kind);
    const GLuint shader = loadedShader(table, kind);
    const GLuint program = linkedProgram(shader);
    const GLenum type = samplerType(program);
    if (type != samplerTypeFor(kind)) {
        fail("for an " + std::string(kindName(kind)) + " texture texSampler is " +
             samplerTypeName(type) + ", expected " + samplerTypeName(samplerTypeFor(kind)));
    }
    return "shader " + std::to_string(shader) + " compiled and linked; texSampler is " +
           samplerTypeName(type);
}

// The list holds functions that take only a context, so each kind gets a function that fixes it.
std::string checkLoad2D(CheckContext& context) {
    return checkLoad(context, TextureKind::Texture2D);
}
std::string checkLoadExternal(CheckContext& context) {
    return checkLoad(context, TextureKind::External);
}

// Two tests are needed because GL may hand out a deleted name again. If the plug-in deletes its
// first shader, say 1, before making the second, the new one may also be 1, which the comparison
// catches; if it becomes 2, glIsShader(1) shows the loss. Nothing here attaches the shader to a
// program, since an attached one is only marked for deletion and would still count as a shader.
std::string checkLoadAgain(CheckContext& context) {
    FilterPluginTable* table = context.newTable();
    const GLuint first = loadedShader(table, TextureKind::Texture2D);
    const GLuint second = loadedShader(table, TextureKind::Texture2D);
    if (first == second) {
        fail("both loads returned shader " + std::to_string(first) + ", expected a new one");
    }
    if (glIsShader(first) == GL_FALSE) {
        fail("the second load deleted the first shader " + std::to_string(first) +
             ", which belongs to the host");
    }
    return "shaders " + std::to_string(first) + " and " + std::to_string(second);
}

// Judges the status alone. Whether the program was really taken up shows only when draw sets the
// uniform in it, which checkDraw tests.
std::string checkSetUniforms(CheckContext& context) {
    FilterPluginTable* table = context.newTable();
    EglProgramInfo info{};
    info.program = linkedProgram(loadedShader(table, TextureKind::Texture2D));
    const int32_t result = present(table->setUniforms, "setUniforms")(table, &info);
    if (result != FILTER_OK) {
        fail("setUniforms returned " + status(result) + ", expected " + status(FILTER_OK));
    }
    return "";
}

std::string checkDraw(CheckContext& context) {
    FilterPluginTable* table = context.newTable();
    EglProgramInfo info{};
    info.program = linkedProgram(loadedShader(table, TextureKind::Texture2D));
    // The status is dropped because checkSetUniforms judges it; a program that was not captured
    // shows up below as an unchanged texture unit.
    present(table->setUniforms, "setUniforms")(table, &info);
    const GLint location = glGetUniformLocation(info.program, "texSampler");
    if (location < 0) {
        fail("the linked program has no active uniform texSampler");
    }
    // A unit other than 0 beforehand, so that draw is seen to set it.
    glUseProgram(info.program);
    // A fresh link sets uniforms to 0, the very value expected after draw, so without this line a
    // draw that sets nothing would pass. glUniform1i writes to the current program, hence
    // glUseProgram first.
    glUniform1i(location, 3);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    // GL keeps errors until they are read, so one left over from the set-up would otherwise be
    // blamed on draw.
    drainGlErrors();

    const int32_t result = present(table->draw, "draw")(table, 1, 1, true);
    std::vector<std::string> problems;
    if (result != FILTER_OK) {
        problems.push_back("draw returned " + status(result) + ", expected " + status(FILTER_OK));
    }
    // Read before the queries below, so that an error of theirs cannot be taken for one of draw's.
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        problems.push_back("GL error " + hex(error) + " pending after draw, expected none");
    }
    // Not 0, so that a query that writes nothing is reported as a problem instead of passing for
    // the expected unit.
    GLint unit = -1;
    glGetUniformiv(info.program, location, &unit);
    // Tells a uniform left alone from one set wrongly. GL silently ignores glUniform1i at location
    // -1, so a draw that never got a valid location leaves 3 here with no GL error, and this is
    // the only test to notice.
    if (unit == 3) {
        problems.push_back(
            "draw left texSampler where the host put it (unit 3), expected 0: it did not set "
            "the uniform in the program given to setUniforms (was that program captured?)");
    } else if (unit != 0) {
        problems.push_back("texSampler is on texture unit " + std::to_string(unit) +
                           " after draw, expected 0");
    }
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    if (static_cast<GLuint>(current) != info.program) {
        problems.push_back("draw changed the current program from " + std::to_string(info.program) +
                           " to " + std::to_string(current));
    }
    if (!problems.empty()) {
        fail(joined(problems));
    }
    return "";
}

std::string checkRelease(CheckContext& context) {
    FilterPluginTable* table = context.newTable();
    // The shader itself is not needed; the load is there so that release is asked of a filter that
    // has done some work.
    loadedShader(table, TextureKind::Texture2D);
    uint32_t unwritten[1] = {0};
    uint32_t* names = unwritten;
    // Negative, so it cannot be mistaken for a valid count, and a release that writes 0 is told
    // apart from one that writes nothing.
    constexpr int32_t kUnwritten = -12345;
    int32_t count = kUnwritten;
    const int32_t result = present(table->release, "release")(table, &names, &count);
    if (result != FILTER_OK) {
        fail("release returned " + status(result) + ", expected " + status(FILTER_OK));
    }
    // Comes before the test for a negative count, since the initial value is negative too and
    // would be reported as a count the plug-in gave. A count of 0 with a null array passes this
    // and the tests after it, as a filter with nothing to hand back.
    if (count == kUnwritten || names == unwritten) {
        fail("release left its out-parameters unwritten");
    }
    if (count < 0) {
        fail("release gave a count of " + std::to_string(count));
    }
    if (count > 0 && names == nullptr) {
        fail("release gave a count of " + std::to_string(count) + " with a null array");
    }
    for (int32_t i = 0; i < count; ++i) {
        const GLuint name = names[i];
        // The array does not say what kind of object a name is, so it fails only when none of the
        // six kinds knows it. Name 0 is none of them. Nor is a texture, buffer, framebuffer or
        // renderbuffer name that was generated but never bound, as GL creates those objects on
        // first bind.
        if (glIsTexture(name) == GL_FALSE && glIsBuffer(name) == GL_FALSE &&
            glIsProgram(name) == GL_FALSE && glIsShader(name) == GL_FALSE &&
            glIsFramebuffer(name) == GL_FALSE && glIsRenderbuffer(name) == GL_FALSE) {
            fail("release names " + std::to_string(name) + ", which is no GL object");
        }
    }
    return "hands back " + std::to_string(count) + " GL objects";
}

}  // namespace
}  // namespace checks

// The list is built on the first call and is constant from then on, so pointers to its elements,
// such as those in SessionSettings::selection, stay good for as long as the process runs normally.
const std::vector<ConformanceCheck>& conformanceChecks() {
    // The table names every check, and so reads best without the prefix.
    using namespace checks;
    // The trailing flags go by position and are left out where their defaults serve, so an entry
    // that needs the second one must spell out the first as well, as the two pixels entries do.
    static const std::vector<ConformanceCheck> kChecks = {
        {"loads", "the library loads with immediate binding and exports Create and Destroy",
         checkLoads},
        {"elf-build",
         "a soname, symbolic and immediate binding, Create and Destroy exported by their C "
         "names, no text relocations",
         checkElfBuild, false},
        {"create",
         "Create gives a table with marker 1, a null reserved entry, all twelve entries and a "
         "filter",
         checkCreate},
        {"guards-null-table", "every entry answers a null table with its guard value",
         checkGuardsOnNullTable},
        {"guards-no-filter", "every entry answers a table without a filter with its guard value",
         checkGuardsOnTableWithoutFilter},
        {"destroy-null", "Destroy(NULL) does nothing", checkDestroyNull},
        {"identity", "vendor and name are short, non-empty, NUL-terminated text", checkIdentity},
        {"load-2d",
         "load(true) gives a compiled fragment shader with a sampler2D texSampler that links",
         checkLoad2D},
        {"load-external",
         "load(false) gives a compiled fragment shader with a samplerExternalOES texSampler "
         "that links",
         checkLoadExternal},
        {"load-again", "a second load gives a new shader and leaves the first", checkLoadAgain},
        {"portability",
         "both kinds' fragment shaders compile as GLSL ES 1.00, as a GL ES 2.0 driver takes "
         "them; highp outside a GL_FRAGMENT_PRECISION_HIGH guard warns",
         checkPortability},
        {"set-uniforms", "setUniforms with the linked program answers 0", checkSetUniforms},
        {"draw",
         "draw with the program current answers 0, puts texSampler on unit 0 and leaves no GL "
         "error",
         checkDraw},
        {"gl-state",
         "every entry leaves the GL state a host relies on as it was, but the uniform draw sets",
         checkGlState},
        {"per-frame", "a hundred draws make no GL object and leave no GL error",
         checkNothingPerFrame},
        {"options", "option names and values of any bytes get a status, never a crash",
         checkOptions},
        {"option-changes", "the --option options change the test card's pixels",
         checkOptionChanges},
        {"option-tables",
         "a table with the --option options and one without, their frames taking turns in one "
         "context, each give the pixels they give alone",
         checkOptionTables},
        {"sizes",
         "frames of 1x1, odd and prime sizes, 4095x3, GL's largest side both ways and two sizes "
         "from the seed, the size changing between frames, draw without a crash or GL error and "
         "give the same pixels drawn twice; a pixel-local filter gives one colour's frame its "
         "colour at every size",
         checkSizes},
        {"pixel-local",
         "a finding, not a fault: whether a probe finds each pixel depending on its own input "
         "pixel alone, and so whether render draws large pictures in strips",
         checkPixelLocal},
        {"same-pixels", "two tables, and one frame drawn twice, give the same pixels",
         checkSamePixels},
        {"threads", "tables in two threads with contexts of their own render at once, alike",
         checkThreads},
        {"release", "release answers 0 with a consistent array and count", checkRelease},
        {"destroy-frees", "Destroy frees what Create made", checkDestroyFrees},
        {"sandbox",
         "a finding, not a fault: the calls the workers' sandbox refused the plug-in through a "
         "frame, from Create to Destroy",
         checkSandbox},
        // --record's renders are written by the one and read by the other.
        {"pixels-2d", "the test card through a 2D texture matches the reference picture",
         checkPixels2D, true, true},
        {"pixels-external",
         "the test card through an external-image texture matches the reference picture",
         checkPixelsExternal, true, true},
    };
    return kChecks;
}

// What the built libsepia.so exports and how it is linked, read from its
// dynamic section and symbol table with binutils.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"

namespace {

std::string run(const std::string& command) { return shellOutput(command); }

// The program interpreter (the dynamic loader) that this build's programs
// name, read from filter-host's program headers.
std::string programInterpreter() {
    const std::string headers = run("readelf -l -W '" FILTER_HOST_PATH "'");
    const std::string key = "program interpreter: ";
    const size_t at = headers.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = at + key.size();
    return headers.substr(start, headers.find(']', start) - start);
}

// name -> nm's type letter, for every defined dynamic symbol.
std::map<std::string, char> exportedSymbols() {
    std::map<std::string, char> symbols;
    std::istringstream lines(run("nm -D --defined-only '" SEPIA_LIBRARY_PATH "'"));
    std::string address;
    std::string type;
    std::string name;
    while (lines >> address >> type >> name) {
        symbols[name] = type[0];
    }
    return symbols;
}

// IFilterPlugin is defined entirely in its header: every member comes out of
// the library weak ('W' for code, 'V' for vtable and type information).
const char* const kBaseSymbols[] = {
    "_ZN13IFilterPluginC1Ev",
    "_ZN13IFilterPluginC2Ev",
    "_ZN13IFilterPluginD0Ev",
    "_ZN13IFilterPluginD1Ev",
    "_ZN13IFilterPluginD2Ev",
    "_ZN13IFilterPlugin13getVendorNameEv",
    "_ZN13IFilterPlugin13getFilterNameEv",
    "_ZN13IFilterPlugin10getVersionEv",
    "_ZN13IFilterPlugin16getExtFilterTypeEv",
    "_ZN13IFilterPlugin18getSupportedFormatEv",
    "_ZN13IFilterPlugin20getUsePrimaryProgramEv",
    "_ZN13IFilterPlugin15setIntExtOptionEPKci",
    "_ZN13IFilterPlugin15setStrExtOptionEPKcS1_",
    "_ZN13IFilterPlugin21setExtUniformsGenericER14EglProgramInfo",
    "_ZN13IFilterPlugin6loadGLEb",
    "_ZN13IFilterPlugin6drawGLEiib",
    "_ZTV13IFilterPlugin",
    "_ZTI13IFilterPlugin",
    "_ZTS13IFilterPlugin",
};

const char* const kSepiaSymbols[] = {
    "_ZN5SepiaC1Ev",
    "_ZN5SepiaC2Ev",
    "_ZN5SepiaD0Ev",
    "_ZN5SepiaD1Ev",
    "_ZN5SepiaD2Ev",
    "_ZN5Sepia13getFilterNameEv",
    "_ZN5Sepia20getUsePrimaryProgramEv",
    "_ZN5Sepia15setIntExtOptionEPKci",
    "_ZN5Sepia15setStrExtOptionEPKcS1_",
    "_ZN5Sepia21setExtUniformsGenericER14EglProgramInfo",
    "_ZN5Sepia6loadGLEb",
    "_ZN5Sepia6drawGLEiib",
    "_ZN5Sepia15getFilterVendorEv",
    "_ZNK5Sepia17getFragmentShaderEv",
    "_ZN5Sepia10loadShaderEjPKc",
    "_ZN5Sepia9releaseGLEPPjPi",
    "_ZN5Sepia12checkGlErrorEPKc",
    "_ZN5Sepia13printGLStringEPKcj",
    "_ZTV5Sepia",
    "_ZTI5Sepia",
    "_ZTS5Sepia",
};

TEST(Symbols, ExportsTheEntryPointsAndBothClassesAndNothingElse) {
    std::map<std::string, char> symbols = exportedSymbols();
    ASSERT_FALSE(symbols.empty()) << "nm found no dynamic symbols in " SEPIA_LIBRARY_PATH;

    EXPECT_EQ(symbols["Create"], 'T');
    EXPECT_EQ(symbols["Destroy"], 'T');
    symbols.erase("Create");
    symbols.erase("Destroy");
    for (const char* name : kBaseSymbols) {
        SCOPED_TRACE(name);
        ASSERT_EQ(symbols.count(name), 1U);
        EXPECT_TRUE(symbols[name] == 'W' || symbols[name] == 'V') << "type " << symbols[name];
        symbols.erase(name);
    }
    for (const char* name : kSepiaSymbols) {
        SCOPED_TRACE(name);
        EXPECT_EQ(symbols.erase(name), 1U);
    }
    for (const auto& [name, type] : symbols) {
        ADD_FAILURE() << "unexpected export " << name << " (" << type << ")";
    }
}

TEST(Symbols, LinkedWithSonameSymbolicAndImmediateBinding) {
    const std::string dynamic = run("readelf -d -W '" SEPIA_LIBRARY_PATH "'");
    EXPECT_NE(dynamic.find("Library soname: [libsepia.so]"), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("(SYMBOLIC)"), std::string::npos) << dynamic;
    std::istringstream lines(dynamic);
    std::string line;
    bool bindNow = false;
    while (std::getline(lines, line)) {
        if (line.find("(FLAGS)") != std::string::npos) {
            EXPECT_NE(line.find("SYMBOLIC"), std::string::npos) << line;
            bindNow = bindNow || line.find("BIND_NOW") != std::string::npos;
        }
        if (line.find("(FLAGS_1)") != std::string::npos && line.find("NOW") != std::string::npos) {
            bindNow = true;
        }
    }
    EXPECT_TRUE(bindNow) << dynamic;
}

TEST(Symbols, LeavesNoSymbolUndefinedAgainstItsDependencies) {
    if (SEPIA_SANITIZED) {
        GTEST_SKIP() << "a sanitizer build leaves the sanitizer runtime to the executable";
    }
    // Every undefined symbol must come from a library it names as needed,
    // which the loader proves with immediate binding, as ldd -r asks it to.
    // The loader is this build's own, under the emulator in a cross build,
    // which is given the loader's variables for the program it runs (qemu's
    // -E) so that they do not act on the emulator itself.
    const std::string loader = programInterpreter();
    ASSERT_FALSE(loader.empty()) << "no program interpreter in " FILTER_HOST_PATH;
    const std::vector<std::string> variables = {"LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=yes",
                                                "LD_BIND_NOW=yes"};
    std::string command;
    const std::vector<std::string> emulator = emulated({});
    if (emulator.empty()) {
        for (const auto& variable : variables) {
            command += variable + " ";
        }
    } else {
        for (const auto& word : emulator) {
            command += "'" + word + "' ";
        }
        for (const auto& variable : variables) {
            command += "-E " + variable + " ";
        }
    }
    command += "'" + loader + "' '" SEPIA_LIBRARY_PATH "' 2>&1";
    const std::string output = run(command);
    EXPECT_NE(output.find("libGLESv2.so"), std::string::npos) << "the loader listed nothing:\n"
                                                              << output;
    EXPECT_EQ(output.find("undefined symbol"), std::string::npos) << output;
    EXPECT_EQ(output.find("not found"), std::string::npos) << output;
}

// An empty entry in the run path stands for the current folder: every
// library the plug-in needs would first be looked for wherever the host
// runs. The one folder it needs is liblog's.
TEST(Symbols, RunPathIsTheLogLibraryFolderAlone) {
    const std::string dynamic = run("readelf -d -W '" SEPIA_LIBRARY_PATH "'");
    const std::string key = "Library runpath: [";
    const size_t at = dynamic.find(key);
    ASSERT_NE(at, std::string::npos) << dynamic;
    const size_t start = at + key.size();
    const std::string runPath = dynamic.substr(start, dynamic.find(']', start) - start);
    EXPECT_EQ(runPath, SEPIA_LOG_LIBRARY_DIR);
    EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos) << dynamic;
}

}  // namespace

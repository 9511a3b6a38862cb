// What the built libsepia.so exports and how it is linked, read from its
// dynamic section and symbol table with binutils.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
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
    // which the loader proves with immediate binding.
    const std::string output = run("LD_BIND_NOW=1 ldd -r '" SEPIA_LIBRARY_PATH "' 2>&1");
    EXPECT_EQ(output.find("undefined symbol"), std::string::npos) << output;
}

}  // namespace

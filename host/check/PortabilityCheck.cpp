// What a phone's GL ES 2.0 driver makes of the plug-in's fragment shaders.
// Mesa compiles them in a GL ES 3 context, which takes GLSL ES 3.00 and
// highp everywhere, so a shader can work here and be refused on a phone.
// glslang reads each shader's text as it came from load, as GLSL ES 1.00.
#include "CheckHelpers.h"

#ifdef SEPIA_HAVE_GLSLANG

#include <GLES2/gl2.h>
#include <glslang/MachineIndependent/localintermediate.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/build_info.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace checks {

namespace {

// glslang's tables are the process's, made once for the check's child.
class GlslangProcess {
public:
    GlslangProcess() { glslang::InitializeProcess(); }
    ~GlslangProcess() { glslang::FinalizeProcess(); }
    GlslangProcess(const GlslangProcess&) = delete;
    GlslangProcess& operator=(const GlslangProcess&) = delete;
};

// [gl-thread] The text of the shader load gives for `kind`, as GL holds it.
std::string loadedSource(FilterPluginTable* table, TextureKind kind) {
    const GLuint shader = loadedShader(table, kind);
    GLint length = 0;
    glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &length);
    std::string text(static_cast<size_t>(length > 0 ? length : 1), '\0');
    GLsizei written = 0;
    glGetShaderSource(shader, static_cast<GLsizei>(text.size()), &written, text.data());
    text.resize(static_cast<size_t>(written));
    glDeleteShader(shader);
    return text;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        all.push_back(line);
    }
    return all;
}

std::string trimmed(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) {
        return "";
    }
    return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// The errors of a glslang log, "line 5: 'texture' : no matching overloaded
// function found", without its tallies; at most three.
std::string logErrors(const std::string& log) {
    std::vector<std::string> errors;
    for (const std::string& line : lines(log)) {
        const std::string prefix = "ERROR: 0:";
        if (line.rfind(prefix, 0) != 0 ||
            line.find("compilation terminated") != std::string::npos) {
            continue;
        }
        if (errors.size() == 3) {
            errors.emplace_back("...");
            break;
        }
        errors.push_back("line " + trimmed(line.substr(prefix.size())));
    }
    if (errors.empty()) {
        return trimmed(log);
    }
    return joined(errors);
}

// The words of a line of GLSL, for telling `highp` from `highpValue`.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> found;
    std::string word;
    for (const char c : line + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_') {
            word += c;
        } else if (!word.empty()) {
            found.push_back(word);
            word.clear();
        }
    }
    return found;
}

bool hasWord(const std::vector<std::string>& all, const char* word) {
    return std::find(all.begin(), all.end(), word) != all.end();
}

// `text` with every word `from` made `to`.
std::string renamed(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    size_t at = 0;
    const auto isWordChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    };
    for (size_t next = text.find(from); next != std::string::npos; next = text.find(from, at)) {
        const bool whole =
            (next == 0 || !isWordChar(text[next - 1])) &&
            (next + from.size() == text.size() || !isWordChar(text[next + from.size()]));
        out += text.substr(at, next - at) + (whole ? to : from);
        at = next + from.size();
    }
    return out + text.substr(at);
}

struct Compiled {
    bool compiled = false;
    int version = 0;
    bool es = false;
    std::string errors;
};

Compiled compileAsEs100(const std::string& source) {
    glslang::TShader shader(EShLangFragment);
    const char* text = source.c_str();
    shader.setStrings(&text, 1);
    Compiled result;
    // Not forced to 1.00: a #version line is the shader's own word, which a
    // driver reads before anything else.
    result.compiled =
        shader.parse(GetDefaultResources(), 100, EEsProfile, false, false, EShMsgDefault);
    result.version = shader.getIntermediate()->getVersion();
    result.es = shader.getIntermediate()->getProfile() == EEsProfile;
    result.errors = logErrors(shader.getInfoLog());
    return result;
}

// The source with its #version line left empty, so that its lines keep
// their numbers.
std::string withoutVersionLine(const std::string& source, int* line) {
    std::vector<std::string> all = lines(source);
    std::string out;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string text = trimmed(all[i]);
        const std::vector<std::string> named = words(text);
        if (*line == 0 && text.rfind('#', 0) == 0 && !named.empty() && named[0] == "version") {
            *line = static_cast<int>(i + 1);
            all[i].clear();
        }
        out += all[i] + "\n";
    }
    return out;
}

// 300 as GLSL's versions are written, "3.00".
std::string versionText(int version) {
    const int minor = version % 100;
    return std::to_string(version / 100) + "." + (minor < 10 ? "0" : "") + std::to_string(minor);
}

// What keeps the shader from compiling on a GL ES 2.0 driver; "" if
// nothing does.
std::string refusal(const std::string& source) {
    const Compiled compiled = compileAsEs100(source);
    if (compiled.version != 100 || !compiled.es) {
        int line = 0;
        const Compiled asEs100 = compileAsEs100(withoutVersionLine(source, &line));
        std::string reason = "is GLSL " + std::string(compiled.es ? "ES " : "") +
                             versionText(compiled.version) + " (its #version, line " +
                             std::to_string(line) +
                             "), which a GL ES 2.0 driver does not take: it takes GLSL ES 1.00";
        if (!asEs100.compiled) {
            reason += "; as GLSL ES 1.00: " + asEs100.errors;
        }
        return reason;
    }
    if (!compiled.compiled) {
        return "does not compile as GLSL ES 1.00: " + compiled.errors;
    }
    return "";
}

// What compiles here but may not on every GL ES 2.0 driver, a phrase for
// each kind of trouble.
std::vector<std::string> hazards(const std::string& source) {
    std::vector<std::string> found;
    // As a driver without highp in fragment shaders reads the text: it does
    // not define GL_FRAGMENT_PRECISION_HIGH, which glslang cannot be told to
    // leave undefined, so the guard's name is made one nothing defines.
    const std::string absent = "FRAGMENT_PRECISION_HIGH_UNDEFINED";
    const std::string withoutHighp = renamed(source, "GL_FRAGMENT_PRECISION_HIGH", absent);
    glslang::TShader shader(EShLangFragment);
    const char* text = withoutHighp.c_str();
    shader.setStrings(&text, 1);
    glslang::TShader::ForbidIncluder includer;
    std::string preprocessed;
    if (!shader.preprocess(GetDefaultResources(), 100, EEsProfile, false, false, EShMsgDefault,
                           &preprocessed, includer)) {
        found.push_back(
            "without GL_FRAGMENT_PRECISION_HIGH, as on a driver without highp in "
            "fragment shaders, it does not compile: " +
            renamed(logErrors(shader.getInfoLog()), absent, "GL_FRAGMENT_PRECISION_HIGH"));
        return found;
    }
    // glslang keeps the lines where they were. Varyings are left out: the
    // host's vertex shader hands v_texcoord over in highp and its contract
    // has the fragment shader declare it so, so a warning there would be
    // every plug-in's and none could act on it.
    const std::vector<std::string> original = lines(source);
    const std::vector<std::string> kept = lines(preprocessed);
    std::vector<std::string> highp;
    for (size_t i = 0; i < kept.size(); ++i) {
        const std::vector<std::string> all = words(kept[i]);
        if (hasWord(all, "highp") && !hasWord(all, "varying")) {
            highp.push_back("line " + std::to_string(i + 1) + " (" +
                            trimmed(i < original.size() ? original[i] : kept[i]) + ")");
        }
    }
    if (!highp.empty()) {
        std::string at;
        for (const std::string& line : highp) {
            at += (at.empty() ? "" : ", ") + line;
        }
        found.push_back("highp outside #ifdef GL_FRAGMENT_PRECISION_HIGH at " + at +
                        ": a GL ES 2.0 driver need not have highp in fragment shaders, and one "
                        "without it may refuse the shader");
    }
    return found;
}

}  // namespace

std::string checkPortability(CheckContext& context) {
    FilterPluginTable* table = context.newTable();
    const GlslangProcess glslangProcess;
    std::vector<std::string> failures;
    std::vector<std::string> warnings;
    std::vector<std::string> read;
    std::vector<std::string> notRead;
    std::vector<std::pair<std::string, std::vector<std::string>>> hazardsByKind;
    for (const TextureKind kind : {TextureKind::Texture2D, TextureKind::External}) {
        const std::string name = std::string("the ") + kindName(kind) + " shader";
        std::string source;
        try {
            skipWithoutExternalImages(kind);
            source = loadedSource(table, kind);
        } catch (const CheckSkip& skip) {
            notRead.push_back(name + ": " + skip.reason);
            continue;
        } catch (const CheckFailure&) {
            notRead.push_back(name + ": load gives none (see check 'load-" +
                              (useTexture2D(kind) ? "2d" : "external") + "')");
            continue;
        }
        read.push_back(kindName(kind));
        if (const std::string refused = refusal(source); !refused.empty()) {
            failures.push_back(name);
            failures.back() += " " + refused;
            continue;
        }
        hazardsByKind.emplace_back(name, hazards(source));
    }
    if (read.empty()) {
        throw CheckSkip{"no shader to read: " + joined(notRead)};
    }
    if (!notRead.empty()) {
        notRead.front().insert(0, "not read: ");
    }
    if (!failures.empty()) {
        failures.insert(failures.end(), notRead.begin(), notRead.end());
        fail(joined(failures));
    }
    // One phrase for both kinds where their shaders say the same.
    if (hazardsByKind.size() == 2 && hazardsByKind[0].second == hazardsByKind[1].second) {
        hazardsByKind = {{"the 2D and external-image shaders", hazardsByKind[0].second}};
    }
    for (const auto& [name, found] : hazardsByKind) {
        if (!found.empty()) {
            warnings.push_back(name + ": " + joined(found));
        }
    }
    if (!warnings.empty()) {
        warnings.insert(warnings.end(), notRead.begin(), notRead.end());
        throw CheckWarning{joined(warnings)};
    }
    std::string note = (read.size() == 2 ? "the 2D and external-image shaders compile"
                                         : "the " + read[0] + " shader compiles") +
                       " as GLSL ES 1.00 (glslang " + std::to_string(GLSLANG_VERSION_MAJOR) + "." +
                       std::to_string(GLSLANG_VERSION_MINOR) +
                       "), highp only where GL_FRAGMENT_PRECISION_HIGH is defined";
    if (!notRead.empty()) {
        note += "; " + joined(notRead);
    }
    return note;
}

}  // namespace checks

#else

namespace checks {

std::string checkPortability(CheckContext& context) {
    (void)context;
    throw CheckSkip{
        "this filter-host was built without glslang (the glslang-dev package), which reads the "
        "shaders as a GL ES 2.0 driver does"};
}

}  // namespace checks

#endif

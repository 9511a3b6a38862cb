// Reads its input as a sequence of calls into libsepia.so's table, made in a
// real GL ES context with the library loaded by dlopen, and holds every
// answer to what the library promises: the guards of a null or filter-less
// table, the constant entries, a compiled shader of the asked sampler kind
// from every load, the capture of the first program after a load and no
// other, the sampler set to unit 0 by draw, the release answer, and a GL
// error state drained by draw. Any broken promise aborts with its reason.
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <android/log.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EglSession.h"
#include "FilterPluginTable.h"
#include "GlProgram.h"
#include "LogCapture.h"
#include "PluginLibrary.h"
#include "Sepia.h"
#include "TableOps.h"

namespace {

// A function and not an assert, because many callers make the library call inside the condition
// and it must run in every build. abort() ends the process at once, which libFuzzer reports as a
// crash together with the input.
void require(bool condition, const char* promise) {
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", promise);
        std::abort();
    }
}

// The input, consumed from the front; zeros once it runs out.
class Input {
public:
    // Keeps only the pointer, so the caller's bytes must outlive this object.
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    // Returning 0 at the end lets an operation cut off in the middle of its operands still finish,
    // with the missing ones read as zeros.
    uint8_t byte() {
        if (size_ == 0) {
            return 0;
        }
        --size_;
        return *data_++;
    }
    // The first byte read is the most significant, whatever the machine's byte order: 0, 0, 1, 0
    // gives 256.
    uint32_t u32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | byte();
        }
        return value;
    }
    // Up to 31 bytes of any value, NUL-terminated where the input ends it.
    std::string text() {
        std::string s;
        // The first byte gives the length modulo 32, so 35 asks for 3 characters. The size_ test
        // stops a long request at the end of the input instead of padding it with zeros. A zero
        // byte inside the text is kept, but shortens what c_str() shows.
        for (size_t n = byte() % 32; n > 0 && size_ > 0; --n) {
            s.push_back(static_cast<char>(byte()));
        }
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

// State shared by all inputs, since a context and a dlopen for each would be slow. Members are
// built in the order declared: the session has to come first because compiling the vertex shader
// needs a GL context.
struct Process {
    EglSession session;
    PluginLibrary library{SEPIA_LIBRARY_PATH};
    GLuint vertexShader = compileHostVertexShader();
    int32_t binaryFormat = 0;
    FilterPluginTable entries{};  // the library's entries, for filter-less copies
};

// Built on the first call and deliberately never deleted, so the context and the library stay
// usable until the process ends.
Process& process() {
    static Process* p = [] {
        auto* made = new Process;
        GLint count = 0;
        glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS_OES, &count);
        // With no binary formats the value stays 0, and that is what a new filter is then expected
        // to hold. Otherwise GL writes `count` values, so the vector must have room for all of
        // them, though only the first is kept.
        if (count > 0) {
            std::vector<GLint> formats(static_cast<size_t>(count));
            glGetIntegerv(GL_PROGRAM_BINARY_FORMATS_OES, formats.data());
            made->binaryFormat = formats[0];
        }
        // A table is made only to copy its function pointers. The copy's filter is cleared because
        // the real one goes away with the table, while the table itself keeps its filter for
        // destroy to free.
        FilterPluginTable* table = made->library.create()();
        made->entries = *table;
        made->entries.filter = nullptr;
        made->library.destroy()(table);
        return made;
    }();
    return *p;
}

// One input's run: a table at a time, and the host's objects around it.
class Run {
public:
    // Leaves the shared context as the next input expects it. The program is unbound first because
    // GL only marks a current program for deletion. Errors are drained because a kPendingError
    // with no draw after it would otherwise show up in the next run.
    ~Run() {
        destroy();
        glUseProgram(0);
        if (shader_ != 0) {
            glDeleteShader(shader_);
        }
        if (program_ != 0) {
            glDeleteProgram(program_);
        }
        while (glGetError() != GL_NO_ERROR) {
        }
        clearLog();
    }

    void step(Input& in) {
        // The modulo makes any byte a valid operation, so mutated input is not wasted on unknown
        // opcodes.
        switch (in.byte() % kOpCount) {
            case kCreate: create(); break;
            case kDestroy: destroy(); break;
            case kGuards: guards(in); break;
            case kConstants: constants(); break;
            case kLoad: load(in.byte() & 1); break;
            case kLink: link(); break;
            // The program name is read as an argument, so its four bytes come before the record's
            // other bytes. It can be any number, not just a program that exists.
            case kSetUniforms: setUniforms(in, in.u32()); break;
            // Before any successful link program_ is 0, and the library is then given 0 as the
            // program to capture.
            case kSetUniformsLinked: setUniforms(in, program_); break;
            case kSetUniformsNull: setUniformsNull(); break;
            case kDraw: draw(in); break;
            case kPendingError:
                // An invalid capability raises GL_INVALID_ENUM, 0x500, which GL holds until
                // someone calls glGetError. The flag tells draw() to expect it.
                glEnable(0xBAD);
                pendingError_ = true;
                break;
            case kOptions: options(in); break;
            case kRelease: release(in.byte()); break;
            default: break;
        }
        // Checked after every operation, not only after setUniforms, so a load, draw or release
        // that disturbs the captured program is caught at the step that did it.
        if (table_ != nullptr) {
            require(table_->filter->program == captured_, "the captured program is the model's");
            require(table_->filter->shaderSource == nullptr, "no shader text outlives load");
        }
    }

private:
    // Replaces any table already held, so that at most one is alive. The log is cleared after
    // destroy() and before the new table is made, so the single expected line can only come from
    // Create.
    void create() {
        destroy();
        clearLog();
        table_ = process().library.create()();
        const std::vector<LogLine> lines = loggedLines();
        require(lines.size() == 1 && lines[0].priority == ANDROID_LOG_INFO &&
                    lines[0].text == "Sepia object is created",
                "Create logs that the filter is made");
        // The null test comes first in the chain, so the later parts and the reference below are
        // only reached with a real table and filter.
        require(table_ != nullptr && table_->marker == 1 && table_->filter != nullptr,
                "Create gives a whole table");
        const Sepia& sepia = *table_->filter;
        require(sepia.program == 0 && sepia.samplerLocation == -1 && sepia.textureUnit == 0 &&
                    !sepia.uniformsCaptured,
                "a new filter starts from its initial values");
        require(sepia.binaryFormat == process().binaryFormat,
                "the binary format is the context's first");
        // Resets the model to match the new filter. shader_ and program_ are kept, as they are the
        // host's GL objects and may serve the next table too.
        armed_ = true;
        captured_ = 0;
    }

    // Also called with no table, by the first create() and by a repeated kDestroy, so the
    // library's destroy must accept null. Clearing table_ turns later operations into no-ops
    // instead of uses of a freed table.
    void destroy() {
        process().library.destroy()(table_);
        table_ = nullptr;
    }

    // A null table or one without a filter: every entry answers its guard.
    void guards(Input& in) {
        // A fresh copy for each call, so whatever an entry might write to it cannot reach the
        // shared one.
        FilterPluginTable copy = process().entries;
        FilterPluginTable* t = (in.byte() & 1) != 0 ? nullptr : &copy;
        const FilterPluginTable& e = process().entries;
        EglProgramInfo info{};
        // An address and a count that the library would not produce itself, used only for
        // comparison and never read through. If a refused release stored null or 0, the default
        // case would see the change.
        uint32_t* names = reinterpret_cast<uint32_t*>(&copy);
        int32_t count = 77;
        const std::string name = in.text();
        clearLog();
        // Twelve entries, 0 to 11, with 11 falling to default. All of them are called through
        // process().entries because `t` may be null.
        switch (in.byte() % 12) {
            case 0: require(e.getVendor(t) == nullptr, "guarded getVendor is null"); break;
            case 1: require(e.getName(t) == nullptr, "guarded getName is null"); break;
            case 2: require(e.isValid(t) == 0, "guarded isValid is 0"); break;
            case 3: require(e.usePrimaryProgram(t), "guarded usePrimaryProgram is true"); break;
            case 4:
                require(e.setUniforms(t, &info) == FILTER_INVALID_HANDLE, "guarded setUniforms");
                break;
            case 5: require(e.load(t, true) == FILTER_INVALID_HANDLE, "guarded load"); break;
            case 6: require(e.draw(t, 1, 1, true) == FILTER_INVALID_HANDLE, "guarded draw"); break;
            case 7:
                require(e.getFixedCode(t) == FILTER_INVALID_HANDLE, "guarded getFixedCode");
                break;
            case 8:
                require(e.getBinaryFormat(t) == FILTER_INVALID_HANDLE, "guarded getBinaryFormat");
                break;
            case 9:
                require(e.setIntOption(t, name.c_str(), 1) == FILTER_INVALID_HANDLE,
                        "guarded setIntOption");
                break;
            case 10:
                require(e.setStrOption(t, name.c_str(), name.c_str()) == FILTER_INVALID_HANDLE,
                        "guarded setStrOption");
                break;
            default:
                require(e.release(t, &names, &count) == FILTER_INVALID_HANDLE, "guarded release");
                require(names == reinterpret_cast<uint32_t*>(&copy) && count == 77,
                        "a guarded release writes nothing");
                break;
        }
        require(loggedLines().empty(), "a guard logs nothing");
    }

    // Can come at any point in the table's life, before or after a load, a capture or a release,
    // so these answers must not depend on that state.
    void constants() {
        if (table_ == nullptr) {
            return;
        }
        require(std::strcmp(table_->getVendor(table_), "QUORVEN_MOBILE") == 0, "the vendor");
        require(std::strcmp(table_->getName(table_), "SEPIA") == 0, "the name");
        require(table_->isValid(table_) == 1, "isValid is 1");
        require(table_->usePrimaryProgram(table_), "usePrimaryProgram is true");
        require(table_->getFixedCode(table_) == 2, "the fixed code is 2");
        require(table_->getBinaryFormat(table_) == process().binaryFormat, "the binary format");
    }

    // Works on the fragment shader only; link() is what turns it into a program. The checks ask GL
    // itself about the returned name instead of trusting a positive number.
    void load(bool texture2D) {
        if (table_ == nullptr) {
            return;
        }
        const int32_t shader = table_->load(table_, texture2D);
        require(shader > 0, "load gives a shader");
        const auto name = static_cast<GLuint>(shader);
        GLint compiled = 0;
        GLint type = 0;
        glGetShaderiv(name, GL_COMPILE_STATUS, &compiled);
        glGetShaderiv(name, GL_SHADER_TYPE, &type);
        require(compiled == GL_TRUE && type == GL_FRAGMENT_SHADER, "a compiled fragment shader");
        // GL cuts the text to fit the buffer and ends it with a NUL, so the sampler declaration
        // has to lie within the first 2047 characters to be found.
        char source[2048] = {};
        glGetShaderSource(name, sizeof(source), nullptr, source);
        require(
            std::strstr(source, texture2D ? "uniform sampler2D texSampler;"
                                          : "uniform samplerExternalOES texSampler;") != nullptr,
            "the sampler kind asked for");
        // The previous shader goes only once its successor has passed. If it is still attached to
        // program_, GL puts off the deletion until it is detached.
        if (shader_ != 0) {
            glDeleteShader(shader_);
        }
        shader_ = name;
        // Every load arms the capture again, but captured_ keeps its old value: the filter must go
        // on holding the earlier program until the next record arrives.
        armed_ = true;
    }

    void link() {
        if (shader_ == 0) {
            return;
        }
        // The old program is usually still current, so GL only marks it here and lets it go when
        // glUseProgram below replaces it. captured_ is not touched, so draw() does not count the
        // new program as linked until a record carrying it has been captured.
        if (program_ != 0) {
            glDeleteProgram(program_);
        }
        program_ = linkProgram(process().vertexShader, shader_);
        glUseProgram(program_);
    }

    // Hands the library a record with arbitrary host fields and the given program, then compares
    // with the model. After a load, records with programs 7 and then 9 must leave 7 captured, with
    // a log line for the first alone.
    void setUniforms(Input& in, uint32_t program) {
        if (table_ == nullptr) {
            return;
        }
        EglProgramInfo info{};
        for (uint8_t& b : info.hostFields) {
            b = in.byte();
        }
        info.program = program;
        clearLog();
        require(table_->setUniforms(table_, &info) == FILTER_OK, "setUniforms answers 0");
        const std::vector<LogLine> lines = loggedLines();
        // armed_ is the model's own idea of whether this call captures. The log shows whether the
        // library agrees, and step() compares the stored program right after.
        if (armed_) {
            captured_ = program;
            armed_ = false;
            require(lines.size() == 1 && lines[0].text == "Sepia setExtUniformsGeneric",
                    "a capture logs its line");
        } else {
            require(lines.empty(), "a call after the capture logs nothing");
        }
    }

    // armed_ is left as it was: a refused record must not use up the capture, so the next real one
    // still has to be taken.
    void setUniformsNull() {
        if (table_ == nullptr) {
            return;
        }
        require(table_->setUniforms(table_, nullptr) == FILTER_INVALID_HANDLE,
                "a null record is refused");
    }

    void draw(Input& in) {
        if (table_ == nullptr) {
            return;
        }
        GLint current = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        // The sampler can only be checked when the host's program exists, is the one captured and
        // is current. A pending error rules the check out as well, since such a draw must log
        // while a good one must stay silent.
        const bool linked = program_ != 0 && captured_ == program_ &&
                            static_cast<GLuint>(current) == program_ && !pendingError_;
        GLint location = -1;
        if (linked) {
            location = glGetUniformLocation(program_, "texSampler");
            // A sampler uniform starts at 0, so it is moved to unit 3 first. Only then does
            // reading 0 afterwards prove that draw set it.
            glUniform1i(location, 3);
        }
        clearLog();
        // Any bit pattern is passed on, so 0xFFFFFFFF arrives as -1 and sizes may be negative or
        // huge.
        const int32_t arg1 = static_cast<int32_t>(in.u32());
        const int32_t arg2 = static_cast<int32_t>(in.u32());
        require(table_->draw(table_, arg1, arg2, (in.byte() & 1) != 0) == FILTER_OK,
                "draw answers 0");
        require(table_->filter->textureUnit == 0, "the unit is 0");
        const std::vector<LogLine> lines = loggedLines();
        for (const LogLine& line : lines) {
            // rfind with position 0 matches only at the start of the line, so this tests a prefix
            // and leaves the error number open. Draws without a usable program may log such errors
            // and still have to answer 0.
            require(line.priority == ANDROID_LOG_INFO && line.tag == "PluginFilter" &&
                        (line.text.rfind("after glGetUniformLocation texSampler() glError (0x",
                                         0) == 0 ||
                         line.text.rfind("after glUniform1i sampler() glError (0x", 0) == 0),
                    "draw logs only its GL errors");
        }
        // The error predates the draw, so the first check inside it, the one after the lookup,
        // must be the one that reports it. Draw has then consumed it, and the flag is cleared for
        // the next draw.
        if (pendingError_) {
            require(!lines.empty() && lines[0].text ==
                                          "after glGetUniformLocation texSampler() glError "
                                          "(0x500)\n",
                    "an error the host left is named after the lookup");
            pendingError_ = false;
        }
        if (linked) {
            GLint unit = -1;
            glGetUniformiv(program_, location, &unit);
            require(unit == 0, "draw sets the sampler to unit 0");
            require(lines.empty(), "a good draw logs nothing");
        }
        // Runs for good and bad draws alike, and is what allows the next draw to be judged on its
        // own errors.
        require(glGetError() == GL_NO_ERROR, "draw leaves no GL error pending");
    }

    void options(Input& in) {
        if (table_ == nullptr) {
            return;
        }
        const std::string name = in.text();
        const std::string value = in.text();
        // The texts are read before the two flags, even when a flag then swaps in null, so the
        // operand layout stays the same. Name and value can be null independently of each other.
        const char* namePointer = (in.byte() & 1) != 0 ? nullptr : name.c_str();
        const char* valuePointer = (in.byte() & 1) != 0 ? nullptr : value.c_str();
        require(table_->setIntOption(table_, namePointer, static_cast<int32_t>(in.u32())) ==
                    FILTER_NOT_SUPPORTED,
                "int options are not supported");
        require(table_->setStrOption(table_, namePointer, valuePointer) == FILTER_NOT_SUPPORTED,
                "string options are not supported");
    }

    void release(uint8_t how) {
        if (table_ == nullptr) {
            return;
        }
        // names starts at a real address and count at 77, so null and 0 show that a successful
        // release wrote both, and unchanged values show that a refused one left the other output
        // alone.
        uint32_t dummy = 0;
        uint32_t* names = &dummy;
        int32_t count = 77;
        // 0 is the proper call, 1 leaves out the array and 2 leaves out the count. The table stays
        // in use afterwards, as only destroy() ends it.
        switch (how % 3) {
            case 0:
                require(table_->release(table_, &names, &count) == FILTER_OK, "release answers 0");
                require(names == nullptr && count == 0, "release reports no objects");
                break;
            case 1:
                require(table_->release(table_, nullptr, &count) == FILTER_INVALID_HANDLE &&
                            count == 77,
                        "release refuses a null array pointer");
                break;
            default:
                require(table_->release(table_, &names, nullptr) == FILTER_INVALID_HANDLE &&
                            names == &dummy,
                        "release refuses a null count");
                break;
        }
    }

    FilterPluginTable* table_ = nullptr;
    // True from a create or load until the first non-null record, which is the one the filter must
    // capture.
    bool armed_ = true;
    // The program the filter should be holding, 0 until the first capture after a create.
    uint32_t captured_ = 0;
    GLuint shader_ = 0;
    GLuint program_ = 0;
    // Set while the GL error raised by kPendingError is waiting for a draw to report it.
    bool pendingError_ = false;
};

}  // namespace

// The library is loaded before fuzzing starts, so that libFuzzer counts
// its coverage with the rest.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // A new Run for each input keeps crashes reproducible: its destructor frees the table and GL
    // objects on return, and only Process carries over.
    Run run;
    // Bounded, so that one input cannot take the fuzzer's time.
    for (int calls = 0; calls < 64 && !in.empty(); ++calls) {
        run.step(in);
    }
    return 0;
}

// Program capture and per-frame sampler binding, observed through real GL and
// the log: the host links its program, hands it over with setUniforms and
// calls draw before each frame.
#include <GLES2/gl2.h>
#include <android/log.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "GlProgram.h"
#include "PluginTest.h"
#include "Sepia.h"

namespace {

// A capture that is taken logs this line, at error priority although nothing failed, so counting
// it shows whether setUniforms took the name or ignored it.
const LogLine kCaptureLine{ANDROID_LOG_ERROR, "PluginFilter", "Sepia setExtUniformsGeneric"};
// 0x501 is GL_INVALID_VALUE, raised when the name looked up is not a GL object. 0x502 below is
// GL_INVALID_OPERATION, raised by setting a uniform while no program is current.
const LogLine kLookupInvalidValue = glErrorLine("glGetUniformLocation texSampler", "0x501");
const LogLine kUniformInvalidOperation = glErrorLine("glUniform1i sampler", "0x502");

// A name that no GL object has in the fixture's fresh context.
constexpr GLuint kNotAProgram = 4242;

class CaptureTest : public PluginTest {
protected:
    // The GL context must already be current here, because the table and the vertex shader are
    // made before the base SetUp runs.
    void SetUp() override {
        table_ = create();
        vertex_ = compileHostVertexShader();
        PluginTest::SetUp();
    }
    void TearDown() override {
        // A program deleted while current is only marked for deletion, so it is unbound first.
        glUseProgram(0);
        for (GLuint program : programs_) {
            glDeleteProgram(program);
        }
        glDeleteShader(vertex_);
    }

    // The host's part: load, then link the shader with the host's vertex
    // shader. The fragment shader is deleted once linked, as a host does.
    GLuint loadAndLink() {
        // The result is signed: a shader name is positive, 0 means the load failed and a negative
        // value is a guard status.
        const int32_t shader = table_->load(table_, true);
        EXPECT_GT(shader, 0);
        return link(static_cast<GLuint>(shader));
    }

    // Takes over the fragment shader, whether it came from load or from the test itself, and
    // leaves the program to TearDown. The linked program keeps working without the shader object.
    GLuint link(GLuint fragment) {
        const GLuint program = linkProgram(vertex_, fragment);
        glDeleteShader(fragment);
        programs_.push_back(program);
        return program;
    }

    // The record is gone when this returns, so later draws can rely only on the name the filter
    // read from it.
    int32_t capture(GLuint program) {
        EglProgramInfo info{};
        info.program = program;
        return table_->setUniforms(table_, &info);
    }

    // The status stays FILTER_OK even when GL errors were logged, so the tests judge a draw by the
    // log and the sampler.
    int32_t draw() { return table_->draw(table_, 640, 480, true); }

    // Reads the given program whether or not it is current. The starting -1 survives a failed
    // query and so cannot pass for unit 0.
    static GLint samplerUnit(GLuint program) {
        GLint unit = -1;
        glGetUniformiv(program, glGetUniformLocation(program, "texSampler"), &unit);
        return unit;
    }

    FilterPluginTable* table_ = nullptr;
    GLuint vertex_ = 0;
    std::vector<GLuint> programs_;
};

TEST_F(CaptureTest, DrawSetsTheCapturedProgramsSamplerToUnitZero) {
    const GLuint program = loadAndLink();
    EXPECT_EQ(capture(program), FILTER_OK);
    glUseProgram(program);
    // A freshly linked sampler already reads 0, so it is moved to 3 first; otherwise the final 0
    // would not prove that draw wrote it.
    glUniform1i(glGetUniformLocation(program, "texSampler"), 3);
    ASSERT_EQ(samplerUnit(program), 3);
    clearLog();

    EXPECT_EQ(draw(), FILTER_OK);

    EXPECT_EQ(samplerUnit(program), 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_TRUE(loggedLines().empty());
}

TEST_F(CaptureTest, OnlyTheProgramNameAtByteOffsetSixteenIsRead) {
    const GLuint program = loadAndLink();
    // A host's own record: its fields before and after the name are its own.
    struct HostRecord {
        // Two 4-byte fields and one 8-byte field put the name at 8 + 8 = 16.
        uint32_t surface[2];
        uint64_t context;
        uint32_t program;
        uint32_t attributes[5];
    };
    static_assert(offsetof(HostRecord, program) == 16, "the host keeps the name at 16");
    HostRecord record;
    // With every other byte 0xA5, a name read from a wrong offset would be no valid program, and
    // the lookup in draw would log an error.
    std::memset(&record, 0xA5, sizeof(record));
    record.program = program;

    EXPECT_EQ(table_->setUniforms(table_, reinterpret_cast<EglProgramInfo*>(&record)), FILTER_OK);

    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "texSampler"), 3);
    clearLog();
    EXPECT_EQ(draw(), FILTER_OK);
    EXPECT_EQ(samplerUnit(program), 0);
    EXPECT_TRUE(loggedLines().empty());
}

// Both calls return FILTER_OK, so only the single capture line and the clean draw tell the taken
// name from the ignored one.
TEST_F(CaptureTest, OnlyTheFirstSetUniformsAfterALoadCounts) {
    const GLuint first = loadAndLink();

    EXPECT_EQ(capture(first), FILTER_OK);
    EXPECT_EQ(capture(kNotAProgram), FILTER_OK);
    EXPECT_EQ(loggedLines(), std::vector<LogLine>{kCaptureLine});

    // Had the second name been taken, the lookup would fail and log.
    glUseProgram(first);
    glUniform1i(glGetUniformLocation(first, "texSampler"), 2);
    clearLog();
    EXPECT_EQ(draw(), FILTER_OK);
    EXPECT_TRUE(loggedLines().empty());
    EXPECT_EQ(samplerUnit(first), 0);
}

TEST_F(CaptureTest, ALoadReArmsTheCapture) {
    const GLuint first = loadAndLink();
    EXPECT_EQ(capture(first), FILTER_OK);
    const GLuint second = loadAndLink();
    clearLog();

    EXPECT_EQ(capture(second), FILTER_OK);
    // This line is the proof of the re-arming: the sampler write goes to the current program, so
    // unit 0 in the second program alone would not show which name was kept.
    EXPECT_EQ(loggedLines(), std::vector<LogLine>{kCaptureLine});

    glUseProgram(second);
    glUniform1i(glGetUniformLocation(second, "texSampler"), 4);
    // glUniform1i writes to the current program, so each one is made current in turn, ending with
    // the one that draw must change.
    glUseProgram(first);
    glUniform1i(glGetUniformLocation(first, "texSampler"), 4);
    glUseProgram(second);
    clearLog();
    EXPECT_EQ(draw(), FILTER_OK);
    EXPECT_TRUE(loggedLines().empty());
    EXPECT_EQ(samplerUnit(second), 0);
    EXPECT_EQ(samplerUnit(first), 4);
}

TEST_F(CaptureTest, ACapturedNameThatIsNoProgramIsLoggedAtEveryDraw) {
    const GLuint program = loadAndLink();
    EXPECT_EQ(capture(kNotAProgram), FILTER_OK);
    glUseProgram(program);
    clearLog();

    // Two draws give two errors because the location is looked up again at each draw.
    EXPECT_EQ(draw(), FILTER_OK);
    EXPECT_EQ(draw(), FILTER_OK);

    // The failed lookup gives location -1, which glUniform1i ignores.
    EXPECT_EQ(loggedLines(), (std::vector<LogLine>{kLookupInvalidValue, kLookupInvalidValue}));
}

TEST_F(CaptureTest, DrawBeforeAnyCaptureLooksUpProgramZero) {
    ASSERT_GT(table_->load(table_, true), 0);
    // With no program current, the uniform call fails as well, which adds a second line that the
    // previous test does not have.
    glUseProgram(0);
    clearLog();

    EXPECT_EQ(draw(), FILTER_OK);

    EXPECT_EQ(loggedLines(), (std::vector<LogLine>{kLookupInvalidValue, kUniformInvalidOperation}));
}

// A valid program that lacks the uniform gives location -1 without a GL error, unlike a name that
// is no program.
TEST_F(CaptureTest, AProgramWithoutTexSamplerIsLeftAlone) {
    const char* plain =
        "varying highp vec2 v_texcoord;\n"
        "void main() { gl_FragColor = vec4(v_texcoord, 0.0, 1.0); }\n";
    const GLuint fragment = glCreateShader(GL_FRAGMENT_SHADER);
    glShaderSource(fragment, 1, &plain, nullptr);
    glCompileShader(fragment);
    const GLuint program = link(fragment);
    // No load came before this; the first setUniforms after Create is taken too.
    EXPECT_EQ(capture(program), FILTER_OK);
    glUseProgram(program);
    clearLog();

    EXPECT_EQ(draw(), FILTER_OK);

    EXPECT_TRUE(loggedLines().empty());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(table_->filter->samplerLocation, -1);
}

// The host's error is logged under the first operation draw checks, so the label names the uniform
// lookup although glEnable caused it.
TEST_F(CaptureTest, DrawAlsoReportsErrorsTheHostLeftPending) {
    const GLuint program = loadAndLink();
    EXPECT_EQ(capture(program), FILTER_OK);
    glUseProgram(program);
    glEnable(0x1234);  // GL_INVALID_ENUM, left for the filter to find
    clearLog();

    EXPECT_EQ(draw(), FILTER_OK);

    EXPECT_EQ(loggedLines(),
              std::vector<LogLine>{glErrorLine("glGetUniformLocation texSampler", "0x500")});
    // Draw has consumed the error, so the host can no longer read it with glGetError.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

using DiagnosticsTest = PluginTest;

TEST_F(DiagnosticsTest, CheckGlErrorDrainsTheErrorStateAndNamesTheOperation) {
    glEnable(0x1234);
    Sepia::checkGlError("glEnable");
    // Logs nothing, because the call before it already emptied the error state.
    Sepia::checkGlError("nothing pending");
    EXPECT_EQ(loggedLines(), std::vector<LogLine>{glErrorLine("glEnable", "0x500")});
}

TEST_F(DiagnosticsTest, PrintGLStringLogsTheLabelAndTheString) {
    const std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    Sepia::printGLString("Renderer", GL_RENDERER);
    // The trailing newline is part of the logged message, so the comparison needs it.
    const LogLine expected{ANDROID_LOG_INFO, "PluginFilter", "GL Renderer = " + renderer + "\n"};
    EXPECT_EQ(loggedLines(), std::vector<LogLine>{expected});
}

}  // namespace

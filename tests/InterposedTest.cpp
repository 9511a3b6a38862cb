// Failure cases that real Mesa and a real allocator do not produce on demand,
// made with the small stand-ins of Interposers.cpp around real GL.
#include <GLES2/gl2.h>
#include <android/log.h>

#include <string>
#include <vector>

#include "HostError.h"
#include "Interposers.h"
#include "PluginTest.h"
#include "Renderer.h"
#include "Sepia.h"

namespace {

// A syntax error in either shader stage, so one text serves both the fragment and the vertex case.
constexpr const char* kBrokenSource = "void main() { this is not glsl }\n";

class InterposedTest : public PluginTest {
protected:
    // The reset comes first, so that the base set-up does not run into a fault that is still
    // switched on.
    void SetUp() override {
        interposers::reset();
        PluginTest::SetUp();
    }
    // gtest calls this even after a failed ASSERT and before the fixture is destroyed, so a fault
    // set by a test cannot reach the clean-up or a later test.
    void TearDown() override { interposers::reset(); }
};

// checkGlError has to loop, since each glGetError call hands back one error. The fourth entry ends
// the loop, and the fifth is there to show that it does.
TEST_F(InterposedTest, EveryPendingErrorIsLoggedInOrderUntilTheFirstNoError) {
    interposers::queueErrors(
        {GL_INVALID_ENUM, GL_OUT_OF_MEMORY, GL_INVALID_VALUE, GL_NO_ERROR, GL_INVALID_OPERATION});

    Sepia::checkGlError("glDrawArrays");

    EXPECT_EQ(loggedLines(), (std::vector<LogLine>{glErrorLine("glDrawArrays", "0x500"),
                                                   glErrorLine("glDrawArrays", "0x505"),
                                                   glErrorLine("glDrawArrays", "0x501")}));
    // Three errors and the GL_NO_ERROR that ends the loop.
    EXPECT_EQ(interposers::getErrorCalls.load(), 4) << "no read past the first GL_NO_ERROR";
    EXPECT_EQ(interposers::errorsLeft(), 1U) << "GL_INVALID_OPERATION stays queued";
}

// Errors the host left behind come out of the filter's first check in draw,
// each named after the lookup; draw still succeeds.
TEST_F(InterposedTest, DrawLogsEveryErrorTheHostLeftPending) {
    FilterPluginTable* table = create();
    clearLog();
    interposers::queueErrors({GL_INVALID_FRAMEBUFFER_OPERATION, GL_INVALID_ENUM});

    EXPECT_EQ(table->draw(table, 4, 4, true), FILTER_OK);

    // Program 0 was never captured, so the lookup adds an error of its own.
    const std::vector<LogLine> lines = loggedLines();
    // At least two, because the lookup's own error may follow the queued ones. The ASSERT also
    // guards the indexing below.
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], glErrorLine("glGetUniformLocation texSampler", "0x506"));
    EXPECT_EQ(lines[1], glErrorLine("glGetUniformLocation texSampler", "0x500"));
    EXPECT_EQ(interposers::errorsLeft(), 0U);
    // With the queue empty this asks real GL, and shows that draw left no error of its own behind.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(InterposedTest, LoadReturnsZeroAndLogsNothingWhenNoShaderCanBeCreated) {
    FilterPluginTable* table = create();
    clearLog();
    interposers::failCreateShaderOfType = GL_FRAGMENT_SHADER;

    // Both flag values ask for a fragment shader, so the one fault stops both loads.
    EXPECT_EQ(table->load(table, true), 0);
    EXPECT_EQ(table->load(table, false), 0);

    EXPECT_EQ(interposers::createShaderCalls.load(), 2);
    // Silence sets this case apart from a failed compilation, which BrokenShaderTest expects to be
    // logged.
    EXPECT_TRUE(loggedLines().empty());
    EXPECT_EQ(table->filter->shaderSource, nullptr) << "the text is freed all the same";
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // 0 is no shader type, so it switches the fault off.
    interposers::failCreateShaderOfType = 0;
    const int32_t shader = table->load(table, true);
    EXPECT_GT(shader, 0) << "a later load works again";
    // The shader that load returns belongs to the caller, who has to delete it.
    glDeleteShader(static_cast<GLuint>(shader));
}

// The host's side of the same fault: one clear error, before anything is
// linked or drawn.
TEST_F(InterposedTest, TheHostRefusesAPluginWhoseShaderCannotBeCreated) {
    FilterPluginTable* table = create();
    interposers::failCreateShaderOfType = GL_FRAGMENT_SHADER;

    // Caught by hand because EXPECT_THROW would check the type alone, and the message is what the
    // user sees.
    try {
        const FrameRenderer renderer(session_, table, TextureKind::Texture2D);
        ADD_FAILURE() << "a renderer without a shader";
    } catch (const HostError& error) {
        EXPECT_STREQ(error.what(),
                     "the plug-in's load returned 0: it could not create or compile its fragment "
                     "shader (see its log)");
    }
}

// Storage for every format GL reports, and the first one kept: a query
// into too small a buffer shows under valgrind, a wrong pick here.
TEST_F(InterposedTest, TheBinaryFormatIsTheFirstOfSeveral) {
    // Set before create, so the fake list is in place whichever call first asks GL for its
    // formats.
    interposers::fakeBinaryFormats = true;
    FilterPluginTable* table = create();

    EXPECT_EQ(table->getBinaryFormat(table), interposers::kFakeBinaryFormats[0]);
}

// The two log lines print the same type in different bases, so each case carries both spellings:
// 35632 is 0x8b30.
struct BrokenCase {
    GLenum type;
    const char* decimal;
    const char* hex;
};

// gtest finds this by argument-dependent lookup; without it a failing case would be printed as raw
// bytes.
void PrintTo(const BrokenCase& c, std::ostream* out) { *out << "type " << c.decimal; }

class BrokenShaderTest : public InterposedTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenShaderTest, FailedCompilationLogsTheCompilerLogAndDeletesTheShader) {
    const BrokenCase& c = GetParam();
    // Used directly and not through the plug-in's table, because load asks for fragment shaders
    // only and the vertex case needs loadShader itself.
    Sepia sepia;
    clearLog();

    EXPECT_EQ(sepia.loadShader(c.type, kBrokenSource), 0U);

    const std::vector<LogLine> lines = loggedLines();
    ASSERT_EQ(lines.size(), 2U);
    const std::string prefix = std::string("Could not compile shader ") + c.decimal + ":\n";
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[0].tag, "PluginFilter");
    EXPECT_EQ(lines[0].text.compare(0, prefix.size(), prefix), 0) << lines[0].text;
    // The prefix for type 35632 is 32 characters, so the line must have at least 34: one for the
    // closing newline and one or more from the compiler.
    EXPECT_GT(lines[0].text.size(), prefix.size() + 1) << "Mesa's log is in the line";
    EXPECT_EQ(lines[0].text.back(), '\n');
    EXPECT_NE(lines[0].text.find("error"), std::string::npos) << lines[0].text;
    EXPECT_EQ(lines[1], (LogLine{ANDROID_LOG_ERROR, "PluginFilter",
                                 std::string("shader compilation failed type = ") + c.hex}));
    // glIsShader(0) is false as well, so without this check the next line would pass even if no
    // shader had been created.
    ASSERT_NE(interposers::lastCreatedShader.load(), 0U);
    // A shader attached to no program is gone as soon as it is deleted, so its name no longer
    // counts as a shader.
    EXPECT_FALSE(glIsShader(interposers::lastCreatedShader));
}

TEST_P(BrokenShaderTest, FailedCompilationWithAnEmptyLogIsStillAFailure) {
    const BrokenCase& c = GetParam();
    Sepia sepia;
    clearLog();
    interposers::emptyShaderLog = true;

    // The compile status decides, not the length of the log.
    EXPECT_EQ(sepia.loadShader(c.type, kBrokenSource), 0U);

    // With no compiler text to show, the "Could not compile" line is left out and the summary line
    // stands alone.
    EXPECT_EQ(loggedLines(),
              (std::vector<LogLine>{{ANDROID_LOG_ERROR, "PluginFilter",
                                     std::string("shader compilation failed type = ") + c.hex}}));
    ASSERT_NE(interposers::lastCreatedShader.load(), 0U);
    EXPECT_FALSE(glIsShader(interposers::lastCreatedShader));
}

INSTANTIATE_TEST_SUITE_P(ShaderTypes, BrokenShaderTest,
                         ::testing::Values(BrokenCase{GL_FRAGMENT_SHADER, "35632", "0x8b30"},
                                           BrokenCase{GL_VERTEX_SHADER, "35633", "0x8b31"}),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // and each must be unique within the suite.
                             return std::string(info.param.type == GL_FRAGMENT_SHADER ? "Fragment"
                                                                                      : "Vertex");
                         });

// The counterpart of the empty-log failure: an empty log must not turn a good compilation into a
// failed one either.
TEST_F(InterposedTest, ACompiledShaderIsReturnedWhateverItsLogSays) {
    Sepia sepia;
    interposers::emptyShaderLog = true;
    const GLuint shader =
        sepia.loadShader(GL_FRAGMENT_SHADER, "void main() { gl_FragColor = vec4(1.0); }\n");
    EXPECT_NE(shader, 0U);
    EXPECT_TRUE(glIsShader(shader));
    glDeleteShader(shader);
}

TEST_F(InterposedTest, LoadFailsWithoutTouchingGlWhenTheShaderTextCannotBeFormatted) {
    FilterPluginTable* table = create();
    clearLog();
    interposers::failAsprintf = true;

    EXPECT_EQ(table->load(table, true), 0);
    EXPECT_EQ(table->load(table, false), 0);

    // The text is formatted before any shader is created, so a failure there leaves no GL object
    // to clean up.
    EXPECT_EQ(interposers::createShaderCalls.load(), 0);
    // A failed asprintf may leave its output pointer undefined, so null here shows that no stray
    // pointer is kept for a later free.
    EXPECT_EQ(table->filter->shaderSource, nullptr);
    EXPECT_TRUE(loggedLines().empty());

    interposers::failAsprintf = false;
    const int32_t shader = table->load(table, true);
    EXPECT_GT(shader, 0) << "a later load works again";
    glDeleteShader(static_cast<GLuint>(shader));
}

TEST_F(InterposedTest, CreateReturnsNullWhenTheTableCannotBeAllocated) {
    // The allocation to refuse is picked out by its size, so other callocs go through.
    interposers::failCallocOfSize = sizeof(FilterPluginTable);

    // The first call fetches the library's create function, the second runs it.
    EXPECT_EQ(library_.create()(), nullptr);

    // The request goes back to 0 once it has been met, which proves that the null came from this
    // fault.
    EXPECT_EQ(interposers::failCallocOfSize.load(), 0U) << "the table's calloc was the one refused";
    EXPECT_TRUE(loggedLines().empty());
}

TEST_F(InterposedTest, CreateFreesTheTableAndReturnsNullWhenTheFilterCannotBeAllocated) {
    // Tracking the table's block by size lets the test see it freed, although create never hands
    // the pointer out.
    interposers::trackedCallocSize = sizeof(FilterPluginTable);
    interposers::failNewOfSize = sizeof(Sepia);

    EXPECT_EQ(library_.create()(), nullptr);

    EXPECT_EQ(interposers::failNewOfSize.load(), 0U) << "the filter's new was the one refused";
    // Without a tracked block the freed flag below would say nothing about the table.
    EXPECT_NE(interposers::trackedBlock.load(), nullptr);
    EXPECT_TRUE(interposers::trackedBlockFreed);
    EXPECT_TRUE(loggedLines().empty()) << "the constructor never ran";
}

}  // namespace

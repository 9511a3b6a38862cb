// The fragment shader that load hands to the host, on real Mesa GL.
#include <GLES2/gl2.h>
#include <android/log.h>

#include <string>
#include <vector>

#include "PluginTest.h"
#include "Sepia.h"

namespace {

// Written out whole rather than built from the library's own constants: the
// library must hand hosts exactly this text, so this is a byte-for-byte check
// of its string, and any change to a byte of it has to fail here first.
std::string expectedShader(const std::string& samplerType) {
    // The argument lands in the one spot that varies, so the two real sampler types give the two
    // texts a host may get, and "%s" gives the library's unfilled template.
    return "#extension GL_OES_EGL_image_external : require\n"
           "precision highp float;\n"
           "uniform " +
           samplerType +
           " texSampler;\n"
           "varying highp vec2 v_texcoord;\n"
           "void main() {\n"
           "    vec4 color = texture2D(texSampler, v_texcoord);\n"
           "    float r = min(dot(vec3(0.393, 0.769, 0.189), color.rgb), 1.0);\n"
           "    float g = min(dot(vec3(0.349, 0.686, 0.168), color.rgb), 1.0);\n"
           "    float b = min(dot(vec3(0.272, 0.536, 0.131), color.rgb), 1.0);\n"
           "    color.rgb = vec3(r, g, b);\n"
           "    gl_FragColor = color;\n"
           "}\n";
}

std::string shaderSourceOf(GLuint shader) {
    // The reported length counts the terminating null, and is 0 for a shader with no source. The
    // extra byte below keeps the buffer non-empty and terminated in that case too, so returning
    // text.data() as a string stays valid.
    GLint length = 0;
    glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &length);
    std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
    glGetShaderSource(shader, static_cast<GLsizei>(text.size()), nullptr, text.data());
    return text.data();
}

struct SamplerCase {
    bool useTexture2D;
    const char* samplerType;
    size_t length;
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its sampler type
// instead of dumping the struct's bytes.
void PrintTo(const SamplerCase& c, std::ostream* out) { *out << c.samplerType; }

class ShaderTest : public PluginTest, public ::testing::WithParamInterface<SamplerCase> {};

TEST_P(ShaderTest, LoadCompilesTheSepiaShaderForTheSamplerKind) {
    const SamplerCase& c = GetParam();
    FilterPluginTable* table = create();
    // Drops whatever create() logged, so that the check for an empty log further down speaks of
    // load alone.
    clearLog();

    const int32_t shader = table->load(table, c.useTexture2D);

    // Fatal, because the queries below need a real shader name; 0 and negative results are not
    // one.
    ASSERT_GT(shader, 0);
    const auto name = static_cast<GLuint>(shader);
    EXPECT_TRUE(glIsShader(name));
    GLint type = 0;
    GLint compiled = 0;
    glGetShaderiv(name, GL_SHADER_TYPE, &type);
    glGetShaderiv(name, GL_COMPILE_STATUS, &compiled);
    EXPECT_EQ(type, GL_FRAGMENT_SHADER);
    EXPECT_EQ(compiled, GL_TRUE);
    const std::string source = shaderSourceOf(name);
    EXPECT_EQ(source, expectedShader(c.samplerType));
    EXPECT_EQ(source.size(), c.length);
    EXPECT_TRUE(loggedLines().empty());
    // load leaves the shader with its caller, so each test deletes what it loaded.
    glDeleteShader(name);
}

TEST_P(ShaderTest, EachLoadGivesANewShaderAndLeavesNoSourceBehind) {
    FilterPluginTable* table = create();

    const int32_t first = table->load(table, GetParam().useTexture2D);
    EXPECT_EQ(table->filter->shaderSource, nullptr);
    // The first shader is still undeleted here. GL may hand out a freed name again, so deleting it
    // earlier would make the comparison of the two names meaningless.
    const int32_t second = table->load(table, GetParam().useTexture2D);
    EXPECT_EQ(table->filter->shaderSource, nullptr);

    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    EXPECT_TRUE(glIsShader(static_cast<GLuint>(first)));
    glDeleteShader(static_cast<GLuint>(first));
    glDeleteShader(static_cast<GLuint>(second));
}

// The text around the sampler type is 448 bytes: 448 + 9 for sampler2D is 457, and 448 + 18 for
// samplerExternalOES is 466. The type also serves as the test's name suffix, which must be
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(SamplerKinds, ShaderTest,
                         ::testing::Values(SamplerCase{true, "sampler2D", 457},
                                           SamplerCase{false, "samplerExternalOES", 466}),
                         [](const auto& info) { return std::string(info.param.samplerType); });

using SepiaShaderTest = PluginTest;

TEST_F(SepiaShaderTest, TemplateHoldsOneConversionForTheSamplerType) {
    // Needs no load and no GL call: the template is read straight from the object. Its size is the
    // same 448 bytes plus the two of "%s", 450.
    const Sepia sepia;
    EXPECT_EQ(std::string(sepia.getFragmentShader()), expectedShader("%s"));
    EXPECT_EQ(std::string(sepia.getFragmentShader()).size(), 450U);
}

}  // namespace

// The checks of what a plug-in leaves behind: how its file was linked, the
// GL state after each entry, GL objects made frame after frame, and options
// it does not know.
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "CheckHelpers.h"
#include "ElfBuild.h"
#include "GlProgram.h"
#include "HostError.h"
#include "RenderTarget.h"

namespace checks {

namespace {

// The state a host sets around the plug-in's calls and relies on finding
// again, read back from GL.
struct GlState {
    // OpenGL ES 2.0 promises at least eight combined texture units, so the glActiveTexture calls
    // in read are valid on every conforming context. A binding changed on a higher unit is not
    // seen.
    static constexpr int kUnits = 8;
    GLint program = 0;
    GLint activeUnit = 0;
    GLint framebuffer = 0;
    GLint arrayBuffer = 0;
    std::array<GLint, 4> viewport{};
    std::array<GLint, 4> scissorBox{};
    GLboolean blend = GL_FALSE;
    GLboolean depthTest = GL_FALSE;
    GLboolean scissorTest = GL_FALSE;
    GLboolean cullFace = GL_FALSE;
    GLint unpackAlignment = 0;
    GLint packAlignment = 0;
    std::array<GLint, kUnits> texture2D{};
    std::array<GLint, kUnits> textureExternal{};

    // Needs a current context. GL tells the texture bindings of the active unit only, so the read
    // has to step through the units itself. The active unit is therefore saved before the loop and
    // put back after it; otherwise each reading would leave unit 7 active, and the next comparison
    // would blame the plug-in for it.
    static GlState read(bool external) {
        GlState s;
        glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &s.activeUnit);
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &s.framebuffer);
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.arrayBuffer);
        glGetIntegerv(GL_VIEWPORT, s.viewport.data());
        glGetIntegerv(GL_SCISSOR_BOX, s.scissorBox.data());
        s.blend = glIsEnabled(GL_BLEND);
        s.depthTest = glIsEnabled(GL_DEPTH_TEST);
        s.scissorTest = glIsEnabled(GL_SCISSOR_TEST);
        s.cullFace = glIsEnabled(GL_CULL_FACE);
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &s.unpackAlignment);
        glGetIntegerv(GL_PACK_ALIGNMENT, &s.packAlignment);
        for (int unit = 0; unit < kUnits; ++unit) {
            glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture2D[static_cast<size_t>(unit)]);
            // Without the extension this query is an invalid enum and would leave a GL error
            // behind. The entries then stay 0 in both snapshots, so changesFrom finds no
            // difference in them, as long as both were read with the same `external`.
            if (external) {
                glGetIntegerv(GL_TEXTURE_BINDING_EXTERNAL_OES,
                              &s.textureExternal[static_cast<size_t>(unit)]);
            }
        }
        glActiveTexture(static_cast<GLenum>(s.activeUnit));
        return s;
    }

    // What changed from `before`, one phrase each.
    std::vector<std::string> changesFrom(const GlState& before) const {
        std::vector<std::string> changes;
        // Generic, so that one lambda serves numbers, switches and boxes: `!=` compares arrays
        // element by element, and the type picks the describe overload. A viewport reset from the
        // scene's would read "viewport (1, 1, 3, 2) -> (0, 0, 4, 4)".
        const auto compare = [&changes](const char* what, auto was, auto is) {
            if (was != is) {
                changes.push_back(std::string(what) + " " + describe(was) + " -> " + describe(is));
            }
        };
        compare("current program", before.program, program);
        // GL reports the unit as an enum counted from GL_TEXTURE0. Taking that off turns
        // GL_TEXTURE0 + 3 into a plain 3 in the message.
        compare("active texture unit", before.activeUnit - GL_TEXTURE0, activeUnit - GL_TEXTURE0);
        compare("framebuffer", before.framebuffer, framebuffer);
        compare("array buffer", before.arrayBuffer, arrayBuffer);
        compare("viewport", before.viewport, viewport);
        compare("scissor box", before.scissorBox, scissorBox);
        compare("blend", before.blend, blend);
        compare("depth test", before.depthTest, depthTest);
        compare("scissor test", before.scissorTest, scissorTest);
        compare("face culling", before.cullFace, cullFace);
        compare("unpack alignment", before.unpackAlignment, unpackAlignment);
        compare("pack alignment", before.packAlignment, packAlignment);
        for (size_t unit = 0; unit < kUnits; ++unit) {
            const std::string onUnit = " on unit " + std::to_string(unit);
            // The joined label is a temporary that lives to the end of the full statement, so its
            // c_str() holds for the whole call. compare copies the text and keeps no pointer.
            compare(("2D texture" + onUnit).c_str(), before.texture2D[unit], texture2D[unit]);
            compare(("external texture" + onUnit).c_str(), before.textureExternal[unit],
                    textureExternal[unit]);
        }
        return changes;
    }

private:
    static std::string describe(GLint value) { return std::to_string(value); }
    // GLboolean is an unsigned char type, so this overload keeps the switches out of the GLint one
    // and prints them as words, not as 0 and 1.
    static std::string describe(GLboolean value) { return value != GL_FALSE ? "on" : "off"; }
    static std::string describe(const std::array<GLint, 4>& box) {
        return "(" + std::to_string(box[0]) + ", " + std::to_string(box[1]) + ", " +
               std::to_string(box[2]) + ", " + std::to_string(box[3]) + ")";
    }
};

// A host's state, unlike GL's defaults wherever it can be, so that an entry
// that resets anything to a default is seen.
struct HostScene {
    static constexpr int kSide = 4;
    GLuint input = 0;
    GLuint target = 0;
    GLuint framebuffer = 0;

    // Needs a current context, because the constructor makes GL objects and sets global GL state.
    // There is no destructor: the objects stay until the context goes, and the state stays set for
    // whatever runs next in it.
    HostScene() {
        glGenTextures(1, &input);
        glBindTexture(GL_TEXTURE_2D, input);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
        // The texture that is drawn into is separate from the input, since sampling a texture
        // attached to the bound framebuffer gives undefined results in GL.
        glGenTextures(1, &target);
        glBindTexture(GL_TEXTURE_2D, target);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
        // Four different edges, none of them those of the full 4x4 target, so a call such as
        // glViewport(0, 0, 4, 4) shows up. The box still lies inside the target: x runs from 1 to
        // 4 and y from 1 to 3.
        glViewport(1, 1, 3, 2);
        glScissor(0, 1, 2, 3);
        // GL starts with 4 for both alignments. Setting 1 and 2 shows a reset to the default, and
        // also a mix-up of the two.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_PACK_ALIGNMENT, 2);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, input);
    }
};

// Compares the state now with `before` and adds at most one problem, which lists all the changes
// of that entry together. It means something only in the context that `before` was read in, so
// callers run expectRenderKept first and leave this out when that returns false.
void expectUnchanged(const char* entry, const GlState& before, bool external,
                     std::vector<std::string>* problems) {
    const std::vector<std::string> changes = GlState::read(external).changesFrom(before);
    if (!changes.empty()) {
        problems->push_back(std::string(entry) + " changed " + joined(changes));
    }
}

// What an entry left of the host's render, in the words a renderer fails a
// frame with (RenderTarget.h): its context, and after draw its framebuffer
// and the size of its texture. The host's context is made current again, so
// that the entries after are called as a host calls them; the state read in
// another context, or in none, would say nothing of the plug-in's.
bool expectRenderKept(EglSession& session, const std::string& entry, const HostScene* scene,
                      std::vector<std::string>* problems) {
    // An empty text means that nothing is amiss. The context is looked at first because the
    // framebuffer queries below ask whichever context is current.
    std::string left = contextLeft(session);
    if (!left.empty()) {
        eglBindAPI(EGL_OPENGL_ES_API);
        session.makeCurrent();
    } else if (scene != nullptr) {
        // Only the first difference is kept: the size is asked for only when the framebuffer and
        // its texture are still the scene's. Entries other than draw pass a null scene and are
        // held to the context alone.
        left = framebufferLeft(scene->framebuffer, scene->target);
        if (left.empty()) {
            left = extentLeft(HostScene::kSide, HostScene::kSide);
        }
    }
    if (left.empty()) {
        return true;
    }
    problems->push_back(entry + " " + left);
    return false;
}

// Live GL objects of each kind among the first `names` names: Mesa hands out
// names in order, so what an entry made and kept is among them.
struct ObjectCount {
    int textures = 0;
    int buffers = 0;
    int framebuffers = 0;
    int renderbuffers = 0;
    int shaders = 0;
    int programs = 0;

    // Asks GL about each name from 1 to `names` for each kind. The glIs calls say no to a name
    // that was generated but never bound, so a count covers objects that really exist. The counts
    // include the host's own objects, which is why only a difference between two readings says
    // anything.
    static ObjectCount read(GLuint names) {
        ObjectCount count;
        for (GLuint name = 1; name <= names; ++name) {
            count.textures += glIsTexture(name) != GL_FALSE ? 1 : 0;
            count.buffers += glIsBuffer(name) != GL_FALSE ? 1 : 0;
            count.framebuffers += glIsFramebuffer(name) != GL_FALSE ? 1 : 0;
            count.renderbuffers += glIsRenderbuffer(name) != GL_FALSE ? 1 : 0;
            count.shaders += glIsShader(name) != GL_FALSE ? 1 : 0;
            count.programs += glIsProgram(name) != GL_FALSE ? 1 : 0;
        }
        return count;
    }
};

}  // namespace

// Reads the plug-in's build from its file, without calling into it. A file that cannot be read
// fails the check with the reader's own words; otherwise the shortcomings are gathered first, so
// that one run names them all.
std::string checkElfBuild(CheckContext& context) {
    const std::string& plugin = context.options().plugin;
    ElfBuild build;
    try {
        build = readElfBuild(plugin);
    } catch (const HostError& error) {
        fail(error.what());
    }
    std::vector<std::string> problems;
    if (build.soname.empty()) {
        problems.emplace_back("no soname (link with -Wl,-soname,libNAME.so)");
    }
    if (!build.symbolic) {
        problems.emplace_back(
            "not linked with symbolic binding (-Wl,-Bsymbolic): its calls to its own functions "
            "could bind to another library's");
    }
    if (!build.bindNow) {
        problems.emplace_back(
            "not linked with immediate binding (-Wl,-z,now): a missing symbol would show at its "
            "first call, not at load");
    }
    if (build.textRelocations) {
        problems.emplace_back("it has text relocations (compile with -fPIC)");
    }
    // The names are compared exactly, so a C++ function exported under its mangled name does not
    // count as Create or Destroy.
    for (const char* entry : {"Create", "Destroy"}) {
        if (std::find(build.exportedFunctions.begin(), build.exportedFunctions.end(), entry) ==
            build.exportedFunctions.end()) {
            problems.push_back(std::string(entry) + " is not exported as a function by its C name");
        }
    }
    if (!problems.empty()) {
        fail(joined(problems));
    }
    return "soname " + build.soname +
           ", symbolic and immediate binding, Create and Destroy exported, no text relocations";
}

std::string checkGlState(CheckContext& context) {
    // Called for its effect before the first GL call: the extension query and the HostScene
    // constructor both need a context.
    context.session();
    const bool external = hasGlExtension("GL_OES_EGL_image_external");
    const HostScene scene;
    std::vector<std::string> problems;
    EglSession& session = context.session();
    // For the entries that do not render. The state is compared only if the context was kept;
    // after a switch the comparison would be with another context's state.
    const auto expectKept = [&](const char* entry, const GlState& before) {
        if (expectRenderKept(session, entry, nullptr, &problems)) {
            expectUnchanged(entry, before, external, &problems);
        }
    };
    GlState before = GlState::read(external);
    FilterPluginTable* table = context.newTable();
    expectKept("Create", before);
    const GLuint shader = loadedShader(table, TextureKind::Texture2D);
    expectKept("load", before);
    EglProgramInfo info{};
    info.program = linkedProgram(shader);
    // Linking is the host's own GL work, so the snapshot is taken again after it. Otherwise a
    // change made by the linking would be put down to setUniforms.
    before = GlState::read(external);
    present(table->setUniforms, "setUniforms")(table, &info);
    expectKept("setUniforms", before);
    // As a host draws: the program current, the input on unit 0.
    glUseProgram(info.program);
    before = GlState::read(external);
    present(table->draw, "draw")(table, HostScene::kSide, HostScene::kSide, true);
    const std::string drawn =
        "draw(" + std::to_string(HostScene::kSide) + ", " + std::to_string(HostScene::kSide) + ")";
    // The scene is passed only here, because draw is the entry that may touch the framebuffer and
    // the size of its texture. A draw that loses either one gets that single problem and no list
    // of state changes.
    if (expectRenderKept(session, drawn, &scene, &problems)) {
        expectUnchanged("draw", before, external, &problems);
    }
    uint32_t* names = nullptr;
    int32_t count = 0;
    // Read afresh, so that state left changed by draw is reported once, under draw, and not again
    // under release.
    before = GlState::read(external);
    present(table->release, "release")(table, &names, &count);
    expectKept("release", before);
    if (!problems.empty()) {
        fail(joined(problems));
    }
    return "";
}

std::string checkNothingPerFrame(CheckContext& context) {
    constexpr int kFrames = 100;
    context.session();
    const HostScene scene;
    FilterPluginTable* table = context.newTable();
    EglProgramInfo info{};
    info.program = linkedProgram(loadedShader(table, TextureKind::Texture2D));
    present(table->setUniforms, "setUniforms")(table, &info);
    glUseProgram(info.program);
    const auto draw = present(table->draw, "draw");
    // One frame first: what the plug-in makes once, at its first draw, is
    // its own business.
    draw(table, 4, 4, true);
    drawFullScreenQuad();
    glFinish();
    // Errors left by the warm-up frame are cleared here; the loop below would otherwise report
    // them as those of frame 1.
    drainGlErrors();
    // The names a hundred frames could take, and some to spare.
    GLuint probe = 0;
    glGenTextures(1, &probe);
    // A fresh texture name shows how far the numbering has come. With a probe of 5 the range ends
    // at 5 + 400 + 64 = 469, which leaves room for four kept objects in each of the 100 frames.
    // Both readings must use the same range to be comparable.
    const GLuint names = probe + 4 * kFrames + 64;
    glDeleteTextures(1, &probe);
    const ObjectCount before = ObjectCount::read(names);
    std::vector<std::string> problems;
    for (int frame = 0; frame < kFrames; ++frame) {
        const int32_t result = draw(table, 4, 4, true);
        if (result != FILTER_OK) {
            fail("draw returned " + status(result) + " at frame " + std::to_string(frame + 1));
        }
        drawFullScreenQuad();
        // Asked for after every frame, so that the message names the frame where the error came
        // up. Frames are counted from 1, not counting the warm-up frame.
        const GLenum error = glGetError();
        if (error != GL_NO_ERROR) {
            fail("GL error " + hex(error) + " after frame " + std::to_string(frame + 1));
        }
    }
    const ObjectCount after = ObjectCount::read(names);
    const auto compare = [&](const char* kind, int was, int is) {
        // Only growth is a problem: 5 textures before and 105 after give "100 textures made and
        // kept over 100 frames". A plug-in that frees something in the meantime is not faulted.
        if (is > was) {
            problems.push_back(std::to_string(is - was) + " " + kind + " made and kept over " +
                               std::to_string(kFrames) + " frames");
        }
    };
    compare("textures", before.textures, after.textures);
    compare("buffers", before.buffers, after.buffers);
    compare("framebuffers", before.framebuffers, after.framebuffers);
    compare("renderbuffers", before.renderbuffers, after.renderbuffers);
    compare("shaders", before.shaders, after.shaders);
    compare("programs", before.programs, after.programs);
    if (!problems.empty()) {
        fail(joined(problems));
    }
    return std::to_string(kFrames) + " draws made no GL object";
}

// Passes when every call comes back: the answers are not compared with anything, since a plug-in
// may take or refuse what it is given. A call that crashes or hangs ends the child process that
// the check runs in, and the runner reports that.
std::string checkOptions(CheckContext& context) {
    FilterPluginTable* table = context.newTable();
    const auto setInt = present(table->setIntOption, "setIntOption");
    const auto setStr = present(table->setStrOption, "setStrOption");
    // Names and values a host may pass on from a user: empty, long, not
    // text at all.
    const std::string longText(4096, 'x');
    const std::vector<std::string> texts = {"",
                                            "unknown-option",
                                            longText,
                                            std::string("\xff\xfe\x01\x7f", 4),
                                            "name with spaces",
                                            "%s%s%n%x"};
    for (const std::string& name : texts) {
        // Zero, both signs and the two ends of the range, where negating or adding one would
        // overflow. The 5 in the count below is the length of this list and has to change with it.
        for (const int32_t value : {0, -1, 1, INT32_MIN, INT32_MAX}) {
            setInt(table, name.c_str(), value);
        }
        for (const std::string& value : texts) {
            setStr(table, name.c_str(), value.c_str());
        }
    }
    // Each of the 6 names goes with 5 numbers and 6 texts, which makes 6 * (5 + 6) = 66 calls.
    return std::to_string(texts.size() * (5 + texts.size())) + " options answered";
}

}  // namespace checks

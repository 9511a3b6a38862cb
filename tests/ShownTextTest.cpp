// Text that is not the host's, as each front end shows it: shown() alone,
// the step page a plug-in wrote over, and filter-host's own output with a
// plug-in and file names that write terminal escapes and forged lines.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CrashReport.h"
#include "FilterHostTest.h"
#include "PictureFiles.h"
#include "ShownText.h"

namespace fs = std::filesystem;

namespace {

// text is a std::string rather than a char pointer because one case holds a NUL in its middle and
// needs an explicit length.
struct ShownCase {
    const char* what;
    std::string text;
    std::string shown;
};

TEST(ShownTextTest, ControlsAndBytesThatAreNotUtf8BecomeEscapes) {
    // A literal is split where the character after a byte escape is itself a hex digit: unsplit,
    // "\x9b31m" would read as one longer escape. A line feed becomes \n, other refused bytes \x
    // and two hex digits, byte by byte: the code point U+009B, c2 9b, gives \xc2\x9b, while c2 a0
    // just past the C1 range stays as it is.
    const std::vector<ShownCase> cases = {
        {"plain", "sepia 1.0", "sepia 1.0"},
        {"UTF-8", "caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x8e\xa8",
         "caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x8e\xa8"},
        {"OSC title", "\x1b]0;PWNED\x07", "\\x1b]0;PWNED\\x07"},
        {"CSI", "\x1b[2K", "\\x1b[2K"},
        {"line feed", "a\nfilter-host: b", "a\\nfilter-host: b"},
        {"tab and CR", "a\tb\rc", "a\\x09b\\x0dc"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 byte",
         "a\x9b"
         "31m",
         "a\\x9b31m"},
        {"C1 code point",
         "a\xc2\x9b"
         "31m",
         "a\\xc2\\x9b31m"},
        {"U+00A0 is text",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"not UTF-8", "\xff\xfe", "\\xff\\xfe"},
        {"overlong", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"cut short", "a\xe2\x82", "a\\xe2\\x82"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"bidi override",
         "\xe2\x80\xae"
         "abc",
         "\\xe2\\x80\\xae"
         "abc"},
        {"a backslash stays", "a\\x1b", "a\\x1b"},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown(c.text), c.shown);
        // Escaping must be idempotent, so text that passes through two layers reads the same as
        // through one. This is why a backslash is not escaped itself: doubling it would turn \x1b
        // into \\x1b on the second pass.
        EXPECT_EQ(shown(shown(c.text)), shown(c.text)) << "shown twice";
    }
}

TEST(ShownTextTest, LinesKeepTheirBreaksAndTakeThePrefix) {
    // Here line feeds part the lines and are kept, unlike in shown(), which escapes them. Each
    // line gets the prefix, and a last line without a break is given one, so output that follows
    // starts on a line of its own.
    EXPECT_EQ(shownLines("one\x1b\ntwo\n", "  | "), "  | one\\x1b\n  | two\n");
    EXPECT_EQ(shownLines("last\xff", "> "), "> last\\xff\n");
    EXPECT_EQ(shownLines("", "> "), "");
}

// The step page, as publishStepsTo fills it and as anything else fills it.
TEST(ShownTextTest, TheStepPageNamesOnlyTheHostsOwnSteps) {
    // Static storage keeps the page valid after publishStepsTo returns: the PluginStep objects
    // below are not handed the page, yet their steps are read back from it.
    alignas(8) static char page[4096];
    std::memset(page, 0, sizeof(page));
    publishStepsTo(page, sizeof(page));
    // Each pair is the step as announced and as read back. A quoted option name comes back only as
    // its size, so "name" turns into (4 bytes), while a step already in that form is unchanged. A
    // step the host has no entry for is not quoted.
    const std::vector<std::pair<const char*, std::string>> steps = {
        {"load", "load"},
        {"draw(640, 480)", "draw(640, 480)"},
        {"draw(1, 1, true)", "draw(1, 1, true)"},
        {"Create()", "Create()"},
        {"Destroy(NULL)", "Destroy(NULL)"},
        {"Destroy(table)", "Destroy(table)"},
        {"setIntOption(\"name\", -1)", "setIntOption((4 bytes), -1)"},
        {"setStrOption((more than 32 bytes), (4 bytes))",
         "setStrOption((more than 32 bytes), (4 bytes))"},
        {"a step of no list", "an unknown step"},
    };
    for (const auto& [step, named] : steps) {
        SCOPED_TRACE(step);
        {
            // The step lasts as long as this object, so the inner braces decide when it ends; the
            // check after them must find no step.
            const PluginStep inStep(step);
            EXPECT_EQ(publishedStep(page, sizeof(page)), named);
        }
        EXPECT_EQ(publishedStep(page, sizeof(page)), "") << "no step once it ended";
    }
    publishStepsTo(nullptr, 0);

    // Joins a title escape, a line feed and a line that reads as the host's own success message,
    // so that any part of it being quoted would show.
    const std::string forged = "\x1b]0;PWNED\x07\nfilter-host: all 1 pictures written, 0 failed";
    const std::vector<std::pair<const char*, size_t>> writes = {
        {"text at the start", 0}, {"text past the record", 100}, {"one byte at the end", 4095}};
    // The copy is clipped to the page: at 4095 only one byte fits, and that single stray byte must
    // be enough for the page not to be believed. The page is zeroed each time so that no earlier
    // write helps.
    for (const auto& [what, at] : writes) {
        SCOPED_TRACE(what);
        std::memset(page, 0, sizeof(page));
        std::memcpy(page + at, forged.data(), std::min(forged.size(), sizeof(page) - at));
        EXPECT_EQ(publishedStep(page, sizeof(page)), "an unknown step");
    }
    std::memset(page, 0xff, 8);
    EXPECT_EQ(publishedStep(page, sizeof(page)), "an unknown step") << "an index past the list";
}

// What a terminal would take for a command: ESC, other controls but the
// line feed, C1 and bytes that are not UTF-8; and lines that read as the
// host's but are the plug-in's or a file name's.
std::string terminalProblems(const std::string& text) {
    // Collects every problem with its offset instead of stopping at the first; an empty result
    // means the text passed.
    std::string problems;
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        // The lead byte gives the length of the sequence. 0x80 to 0xc1 get 0: they are
        // continuation bytes, such as a lone 0x9b, or the leads 0xc0 and 0xc1, which only overlong
        // forms use.
        size_t length = byte < 0x80    ? 1
                        : byte >= 0xf0 ? 4
                        : byte >= 0xe0 ? 3
                        : byte >= 0xc2 ? 2
                                       : 0;
        // The length is checked against the end of the text first, so the loop never reads past
        // it, and the loop stops at the first byte that does not continue the sequence.
        bool good = length != 0 && at + length <= text.size();
        for (size_t i = 1; good && i < length; ++i) {
            good = (static_cast<unsigned char>(text[at + i]) & 0xc0) == 0x80;
        }
        if (!good) {
            problems += "a byte that is not UTF-8 at " + std::to_string(at) + "; ";
            // Moves on by one byte only, so that the next byte is judged as a possible start: a
            // bad byte cannot hide an ESC right behind it.
            at += 1;
            continue;
        }
        // U+0080 to U+009F are encoded as c2 80 to c2 9f, hence the test of the second byte
        // against 0xa0. Reading it is within bounds because the sequence was found whole above.
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f ||
            (byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0)) {
            problems += "a control character at " + std::to_string(at) + "; ";
        }
        at += length;
    }
    // Only a line that starts with the words counts as forged. The same words after an escaped
    // line feed stay inside a longer line and pass.
    for (const std::string& line : splitLines(text)) {
        if (line.rfind("filter-host: all 1 pictures written", 0) == 0) {
            problems += "a forged line: " + line + "; ";
        }
    }
    return problems;
}

class ShownOutputTest : public FilterHostTest {
protected:
    void expectClean(const ProcessResult& r) const {
        EXPECT_EQ(terminalProblems(r.out), "") << r.out;
        EXPECT_EQ(terminalProblems(r.err), "") << r.err;
    }
    // Copied on the first call and reused after that, since copy_file fails when its target
    // already exists.
    std::string card() const {
        const std::string copy = path("card.png");
        if (!fs::exists(copy)) {
            fs::copy_file(SEPIA_REFERENCE_PICTURE, copy);
        }
        return copy;
    }
};

TEST_F(ShownOutputTest, ThePlugInsTextReachesNoTerminalRaw) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exitCode;
        const char* said;  // in stderr
    };
    const std::string plugin = ESCAPING_PLUGIN_PATH;
    const std::vector<Case> cases = {
        {"render --verbose",
         {"render", "--verbose", plugin, card(), path("out.png")},
         {},
         0,
         "  | draw: \\x1b]0;PWNED\\x07 csi \\x1b[2K c1 \\xc2\\x9b raw \\x9b bad \\xff\\xfe"},
        {"a crash with the step page written over",
         {"render", plugin, card(), path("crash.png")},
         {"ESCAPING_CRASH=1"},
         1,
         " crashed in an unknown step with SIGABRT"},
        {"info", {"info", plugin}, {}, 0, ""},
        {"check",
         {"check", plugin, "--only", "loads,identity,draw", "--timeout", timeLimit(30)},
         {"ESCAPING_CRASH=1"},
         1,
         ""},
        {"stream --verbose",
         {"stream", "--verbose", plugin, "--size", "4x4"},
         {},
         0,
         "  | Create: "},
    };
    // One 4x4 RGBA frame, 4 * 4 * 4 = 64 bytes. Every case gets it as stdin, though it is the
    // stream case that takes frames from there.
    writeBytes(path("frames.rgba"), std::vector<uint8_t>(4 * 4 * 4, 9));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult r = runHost(c.args, c.env, path("frames.rgba"));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(terminalProblems(r.err), "") << r.err;
        if (c.args[0] != "stream") {  // whose stdout is frames
            EXPECT_EQ(terminalProblems(r.out), "") << r.out;
        }
    }
    // The loop shows that nothing raw gets out, which would also hold if the vendor text were
    // dropped. This run checks that the text is there, escaped, with its line feed as \n so that
    // the forged line stays on the vendor's line.
    const ProcessResult info = runHost({"info", plugin});
    EXPECT_NE(info.out.find("vendor:          vendor \\x1b]0;PWNED\\x07 csi \\x1b[2K c1 \\xc2\\x9b "
                            "raw \\x9b bad \\xff\\xfe\\nfilter-host: all 1 pictures written"),
              std::string::npos)
        << info.out;
    // check gives its findings on stdout, so the crash is looked for there and not in stderr as
    // for render.
    const ProcessResult check = runHost(
        {"check", plugin, "--only", "draw", "--timeout", timeLimit(30)}, {"ESCAPING_CRASH=1"});
    EXPECT_NE(check.out.find("crashed in an unknown step with SIGABRT"), std::string::npos)
        << check.out;
}

TEST_F(ShownOutputTest, FileNamesInABatchReachNoTerminalRaw) {
    // A Linux file name may hold any byte but a slash and NUL, so a title escape, a line feed
    // before a forged line, and bytes that are not UTF-8 are all valid names.
    const std::vector<std::string> names = {
        "title \x1b]0;PWNED\x07.png", "line \nfilter-host: all 1 pictures written, 0 failed.png",
        "bytes \xff\xfe \x9b.png"};
    std::vector<std::string> args = {"render", SEPIA_LIBRARY_PATH, "--out-dir", path("out")};
    for (const std::string& name : names) {
        fs::copy_file(card(), path(name));
        args.push_back(path(name));
    }
    const ProcessResult r = runHost(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    expectClean(r);
    // A name that is no picture fails, and is named in its error.
    fs::remove(path(names[0]));
    // The other two files are still pictures, so the second run, with the same arguments, mixes
    // successes with one failure, and both streams must stay free of raw names in that case too.
    std::ofstream(path(names[0])) << "not a picture";
    const ProcessResult failed = runHost(args);
    EXPECT_NE(failed.exitCode, 0) << failed.err;
    expectClean(failed);
}

}  // namespace

// filter-host video on clips the tests make with FFmpeg's libraries: the
// frames come out as many, at the same times, in the same colours (the
// sepia of the input's, through the input's own matrix and range), the
// other streams' packets byte for byte, the rotation and the tags kept; and
// bad inputs and outputs each give one line and leave no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "FilterHostTest.h"
#include "PictureFiles.h"
#include "SepiaMatrix.h"
#include "VideoClips.h"

namespace {

// The PSNR of `output` against the sepia of `input`, in dB.
double sepiaPsnr(const Image& input, const Image& output) {
    double squares = 0;
    size_t count = 0;
    for (int y = 0; y < input.height; ++y) {
        for (int x = 0; x < input.width; ++x) {
            // Sepia is worked out on the CPU from the decoded input pixel, then compared in red,
            // green and blue; alpha does not count.
            const Rgba want = expectedSepia(at(input, x, y));
            const Rgba got = at(output, x, y);
            for (int c = 0; c < 3; ++c) {
                const double d = static_cast<double>(want[c]) - got[c];
                squares += d * d;
                ++count;
            }
        }
    }
    const double mse = squares / static_cast<double>(count);
    // Equal pictures would divide by zero, so they get a fixed 99 dB. Otherwise a mean squared
    // error of 4 gives about 42 dB, and the 35 dB the test asks for allows one of about 20.6, or
    // some 4.5 levels a channel.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class VideoTest : public FilterHostTest {
protected:
    ProcessResult video(const std::string& in, const std::string& out,
                        const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"video", SEPIA_LIBRARY_PATH, in, out};
        args.insert(args.end(), extra.begin(), extra.end());
        return runHost(args);
    }
    // Quietens the FFmpeg libraries in the test's own process, which makes and reads back the
    // clips; the host is a process of its own.
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_ERROR); }
    // One line of the host's (the plug-in's own log lines aside).
    static void expectOneLine(const ProcessResult& r, const std::string& message) {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        size_t lines = 0;
        // Counts the prefix only at the start of a line, so a message that quotes it further on is
        // not taken for a second one. The ++at moves the search past the match just seen.
        for (size_t at = 0; (at = r.err.find("filter-host: ", at)) != std::string::npos; ++at) {
            lines += at == 0 || r.err[at - 1] == '\n' ? 1 : 0;
        }
        EXPECT_EQ(lines, 1U) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    // Nothing but the files the test made, no temporary one left.
    void expectOnly(const std::vector<std::string>& names) const {
        // The iterator gives entries in no set order, hence the two sorts. It lists names that
        // start with a dot too, so a hidden temporary file would show up here.
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> want = names;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(found, want);
    }
};

// Each case a clip of its own; the output is a lossless encode, so what
// differs from the CPU's sepia of the input's pixels is the rounding of
// the conversions and the chroma of 4:2:0.
TEST_F(VideoTest, FramesTimesStreamsAndTagsAreKept) {
    // The recipes are filled by position: file, matrix, range, time base, timestamps, rotation,
    // sound, subtitles. Members left out at the end keep ClipRecipe's defaults. The uneven
    // timestamps, such as 0, 1500, 6000 in 1/90000 s, are gaps of 16.7 and 50 ms, which an output
    // at a constant rate could not reproduce.
    const struct {
        const char* name;
        ClipRecipe recipe;
    } cases[] = {
        {"BT.709 limited, rotated 90, sound and subtitles",
         {"in.mp4",
          AVCOL_SPC_BT709,
          AVCOL_RANGE_MPEG,
          {1, 90000},
          {0, 3000, 6000, 9000, 12000},
          90,
          true,
          true}},
        {"BT.601 full range", {"in.mp4", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG}},
        {"BT.601 limited, variable frame rate",
         {"in.mp4",
          AVCOL_SPC_BT470BG,
          AVCOL_RANGE_MPEG,
          {1, 90000},
          {0, 1500, 6000, 7000, 16000, 16500, 30000}}},
        {"BT.709 full range in Matroska, variable frame rate",
         {"in.mkv", AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, {1, 1000}, {0, 40, 50, 120, 200}, 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = path(c.recipe.file);
        const std::string out = path(std::string("out") + std::strrchr(c.recipe.file, '.'));
        makeClip(in, c.recipe);
        const ProcessResult r = video(in, out, {"--codec", "libx264", "--crf", "0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;

        const ClipContents before = readClip(in);
        const ClipContents after = readClip(out);
        // Makes sure the clip itself came out as the recipe asks, since a frame lost in making it
        // would be missing from both sides of the comparison below.
        ASSERT_EQ(before.frames.size(), c.recipe.pts.size());
        ASSERT_EQ(after.frames.size(), before.frames.size());
        EXPECT_EQ(after.types, before.types);
        for (size_t i = 0; i < before.frames.size(); ++i) {
            // Compared as exact fractions with no tolerance, so 3000/90000 and 1/30 are equal
            // while a time rounded to milliseconds is not. The microseconds serve only the
            // message.
            EXPECT_EQ(av_cmp_q(after.frameTimesExact[i], before.frameTimesExact[i]), 0)
                << "frame " << i << ": " << after.frameTimes[i] << " us, was "
                << before.frameTimes[i];
            EXPECT_GE(sepiaPsnr(before.frames[i], after.frames[i]), 35.0) << "frame " << i;
        }
        // Bounded by both lists, because the comparison of types above is an EXPECT and lets the
        // test go on when they differ.
        for (size_t s = 0; s < before.types.size() && s < after.types.size(); ++s) {
            if (before.types[s] != AVMEDIA_TYPE_VIDEO) {
                // Without this, two empty packet lists would compare equal and prove nothing.
                EXPECT_FALSE(before.packets[s].empty());
                EXPECT_TRUE(withoutFillers(after.packets[s]) == withoutFillers(before.packets[s]))
                    << "stream " << s;
            }
        }
        EXPECT_EQ(after.space, before.space);
        EXPECT_EQ(after.range, before.range);
        EXPECT_EQ(after.format, before.format) << "yuv420p stays yuv420p";
        EXPECT_EQ(after.rotation, before.rotation);
        // Guards the line above: if the clip had lost its rotation when it was made, 0 would be
        // compared with 0 and the check would pass.
        EXPECT_EQ(before.rotation == 0, c.recipe.rotation == 0) << "the clip has its rotation";
        // Several cases write the same out.mp4, so each starts without the one before it.
        std::filesystem::remove(out);
    }
}

TEST_F(VideoTest, TheDefaultEncoderIsTheInputsCodec) {
    // An empty recipe takes every default, which gives the six frames of 64x48 looked for below.
    // No --codec is passed, so the choice of libx264 is the host's own.
    makeClip(path("in.mp4"), {});
    const ProcessResult r = video(path("in.mp4"), path("out.mp4"), {"--progress"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("6 frames of 64x48"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("libx264 yuv420p"), std::string::npos) << r.err;
    EXPECT_EQ(readClip(path("out.mp4")).frames.size(), 6U);
}

TEST_F(VideoTest, BadInputsGiveOneLineAndNoOutput) {
    makeClip(path("clip.mp4"), {});
    const std::vector<uint8_t> whole = readBytes(path("clip.mp4"));
    writeBytes(path("text.mp4"), std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
    writeBytes(
        path("cut.mp4"),
        std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
    // With no timestamps the clip gets no pictures, which leaves a readable file with sound alone.
    ClipRecipe soundOnly;
    soundOnly.pts.clear();
    soundOnly.sound = true;
    makeClip(path("sound.m4a"), soundOnly);
    const struct {
        const char* input;
        const char* message;
    } cases[] = {
        {"text.mp4", "cannot read "},
        {"cut.mp4", "cannot read "},
        {"sound.m4a", "sound.m4a has no video stream"},
        {"missing.mp4", "cannot read "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const ProcessResult r = video(path(c.input), path("out.mp4"));
        expectOneLine(r, c.message);
        EXPECT_FALSE(std::filesystem::exists(path("out.mp4")));
    }
    // The missing input must not have been created, nor any temporary file left over from the four
    // runs.
    expectOnly({"clip.mp4", "text.mp4", "cut.mp4", "sound.m4a"});
}

// filter-host itself loads no FFmpeg library, which would cost every
// command its start-up: `video` brings them with its module. A filter-host
// without its module says so in one line, and where it looked.
TEST_F(VideoTest, OnlyTheVideoModuleLoadsFfmpeg) {
    // With this variable set, the dynamic loader lists the libraries a program would load and
    // exits without running it, as ldd does.
    const std::string trace = "LD_TRACE_LOADED_OBJECTS=1";
    // Under an emulator the variable has to reach the loader of the emulated program. Set
    // directly, it would act on the emulator itself and list that one's libraries, so QEMU_SET_ENV
    // hands it on.
    const ProcessResult loaded =
        runHost({"--version"}, {emulated({}).empty() ? trace : "QEMU_SET_ENV=" + trace});
    // Shows that a listing was really printed; on empty output the check for libavcodec below
    // would pass by itself.
    ASSERT_NE(loaded.out.find("libEGL"), std::string::npos) << loaded.out << loaded.err;
    EXPECT_EQ(loaded.out.find("libavcodec"), std::string::npos) << loaded.out;

    // The executable is copied into a folder without its module. in.mp4 does not exist either, so
    // the expected line also shows that the module is looked for before the input is read.
    std::filesystem::create_directories(path("alone"));
    const std::string alone = path("alone/filter-host");
    std::filesystem::copy_file(FILTER_HOST_PATH, alone);
    const ProcessResult r =
        runProcess(emulated({alone, "video", SEPIA_LIBRARY_PATH, path("in.mp4"), path("out.mp4")}),
                   {}, path("alone"));
    expectOneLine(
        r, "video needs its module filter-host-video.so, which is neither in " + path("alone"));
    EXPECT_FALSE(std::filesystem::exists(path("out.mp4")));
}

// The module is FFmpeg's half of `video` alone: the workers, the renderer,
// the output file and the signal handlers are the executable's, one copy
// of them, and the module exports its entry and nothing else.
TEST_F(VideoTest, TheModuleHoldsNoCopyOfTheCore) {
    const std::string module =
        (std::filesystem::path(FILTER_HOST_PATH).parent_path() / "filter-host-video.so").string();
    // -D reads the dynamic symbol table, and --defined-only drops the symbols the module imports,
    // which leaves its exports, one a line.
    const std::vector<std::string> exports =
        splitLines(shellOutput("nm -D --defined-only '" + module + "'"));
    ASSERT_EQ(exports.size(), 1U) << shellOutput("nm -D --defined-only '" + module + "'");
    EXPECT_NE(exports[0].find(" T filterHostVideoModule"), std::string::npos) << exports[0];

    // This reads the full symbol table, not just the exports, with C++ names demangled, so a core
    // class linked in but kept hidden is found as well.
    const std::string symbols = shellOutput("nm -C --defined-only '" + module + "'");
    // A module stripped of its symbols would list none, and every search below would pass without
    // having looked at anything.
    ASSERT_NE(symbols.find("VideoWriter::"), std::string::npos) << "nm read no symbols";
    const char* const core[] = {
        "PluginWorker",      "FrameRenderer",      "EglSession",
        "OutputFile",        "PluginInstance",     "PluginLibrary",
        "SharedBuffer",      "WorkerChannels",     "runFramePipeline",
        "startFrameWorkers", "installCrashReport", "installTemporaryFileCleanup",
    };
    // A plain substring search over demangled names, which include parameter types: a function
    // defined in the module that merely takes one of these classes as a parameter fails the test
    // too.
    for (const char* name : core) {
        EXPECT_EQ(symbols.find(name), std::string::npos) << name << " is in " << module;
    }
}

TEST_F(VideoTest, BadOutputsAndEncodersGiveOneLineAndLeaveTheOutputAlone) {
    makeClip(path("in.mp4"), {});
    // Three known bytes stand for an earlier output. They are read back after each case, so a run
    // that truncates or replaces the file before it fails is noticed.
    writeBytes(path("old.mp4"), std::vector<uint8_t>{'o', 'l', 'd'});
    const struct {
        const char* out;
        std::vector<std::string> extra;
        const char* message;
    } cases[] = {
        {"in.mp4", {}, "in.mp4, which is read as the output is written"},
        {"old.mp4", {"--codec", "nosuchcodec"}, "there is no video encoder nosuchcodec"},
        {"old.webm", {"--codec", "libx264"}, "a webm file holds no h264 video"},
        {"old.mp4", {"--preset", "nosuchpreset"}, "cannot encode with libx264"},
        {"old.xyz", {}, "FFmpeg writes no container"},
        {"no/such/folder/out.mp4", {}, "no/such/folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const ProcessResult r = video(path("in.mp4"), path(c.out), c.extra);
        expectOneLine(r, c.message);
        EXPECT_EQ(readBytes(path("old.mp4")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    }
    // The outputs named old.webm and old.xyz did not exist before, and must not exist after their
    // runs have failed.
    expectOnly({"in.mp4", "old.mp4"});
}

// Where the bytes of the third video packet of `path` lie.
std::pair<int64_t, int> thirdVideoPacket(const std::string& path) {
    AVFormatContext* format = nullptr;
    checkAv(avformat_open_input(&format, path.c_str(), nullptr, nullptr), "open");
    AVPacket* packet = av_packet_alloc();
    // Stays at {-1, 0} when the file has fewer than three video packets; the caller checks the
    // position before using it.
    std::pair<int64_t, int> where{-1, 0};
    int seen = 0;
    while (where.first < 0 && av_read_frame(format, packet) >= 0) {
        // The count is raised only for video packets, as the && stops at the others, so sound
        // between the pictures does not shift the result.
        if (format->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            ++seen == 3) {
            where = {packet->pos, packet->size};
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return where;
}

TEST_F(VideoTest, ADamagedFrameFailsTheRunWithItsTimeUnlessSkipped) {
    ClipRecipe recipe;
    recipe.file = "bad.mkv";
    recipe.timeBase = {1, 1000};
    // In milliseconds, so the third frame is at 80, the 0.080 s of the messages below. That holds
    // as long as the packets are stored in the order the frames are shown.
    recipe.pts = {0, 40, 80, 120, 160, 200};
    makeClip(path("bad.mkv"), recipe);
    const auto [pos, size] = thirdVideoPacket(path("bad.mkv"));
    ASSERT_GT(pos, 0);
    std::vector<uint8_t> bytes = readBytes(path("bad.mkv"));
    // Overwrites at most 64 bytes from a third of the way into the packet: of 300 bytes, 100 to
    // 163; of 90, 30 to 59. The file keeps its length and the packet its start, so it is the
    // decoding that fails and not the reading of the container.
    std::fill_n(bytes.begin() + pos + size / 3, std::min(size / 3, 64), 0xff);
    writeBytes(path("bad.mkv"), bytes);

    const ProcessResult failed = video(path("bad.mkv"), path("out.mkv"));
    expectOneLine(failed, "cannot decode the frame at 0.080 s of " + path("bad.mkv"));
    EXPECT_NE(failed.err.find("--skip-damaged"), std::string::npos) << failed.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.mkv")));

    const ProcessResult skipped = video(path("bad.mkv"), path("out.mkv"), {"--skip-damaged"});
    ASSERT_EQ(skipped.exitCode, 0) << skipped.err;
    EXPECT_NE(skipped.err.find("left out a damaged frame at 0.080 s"), std::string::npos)
        << skipped.err;
    EXPECT_EQ(readClip(path("out.mkv")).frames.size(), recipe.pts.size() - 1);
}

// A FIFO cannot seek: the MP4 comes as fragments, whole when read back.
TEST_F(VideoTest, AFifoIsWrittenAsItIs) {
    makeClip(path("in.mp4"), {});
    ASSERT_EQ(mkfifo(path("out.mp4").c_str(), 0600), 0);
    std::vector<uint8_t> got;
    // The reader has to run alongside the host: opening a FIFO to write waits until someone opens
    // it to read, and a pipe holds only so much before a writer blocks.
    std::thread reader([&] {
        const int fd = open(path("out.mp4").c_str(), O_RDONLY | O_CLOEXEC);
        uint8_t buffer[65536];
        // A read of 0 means the last writer has closed its end, which is how the thread learns
        // that the output is complete.
        for (ssize_t n = 0; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) {
            got.insert(got.end(), buffer, buffer + n);
        }
        close(fd);
    });
    const ProcessResult r = video(path("in.mp4"), path("out.mp4"));
    // `got` is filled by the thread without a lock, so it may be read only after the join.
    reader.join();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat status {};
    ASSERT_EQ(stat(path("out.mp4").c_str(), &status), 0);
    // An output put in place by renaming a temporary file would have replaced the FIFO with a
    // regular file.
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "still the FIFO";
    writeBytes(path("got.mp4"), got);
    EXPECT_EQ(readClip(path("got.mp4")).frames.size(), 6U);
}

// Stopped while a frame is with a worker: no temporary file is left, and
// the output that was there stays as it was.
TEST_F(VideoTest, ASignalLeavesNothingBehind) {
    makeClip(path("in.mp4"), {});
    writeBytes(path("out.mp4"), std::vector<uint8_t>{'o', 'l', 'd'});
    // Started without waiting for its end, since the signal has to arrive in the middle of the
    // run. The plug-in hangs in its draw, so the one worker does not hand back the first frame.
    const StartedProcess started =
        startProcess(emulated({FILTER_HOST_PATH, "video", HOSTILE_HANG_IN_DRAW_PATH, path("in.mp4"),
                               path("out.mp4"), "--jobs", "1"}),
                     {}, dir_.string());
    bool signalled = false;
    // Looks through the host's open descriptors until one is the temporary output, then signals
    // once; later calls return at the top.
    const ProcessResult r = finishProcess(started, 60, [&](int pid) {
        if (signalled) {
            return;
        }
        // The output's temporary file, which may have no name (O_TMPFILE).
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            // A descriptor closed since it was listed gives an empty name by way of `error`, and
            // no exception.
            const std::string name = std::filesystem::read_symlink(entry.path(), error).string();
            // Linux shows a file without a name as its folder, then # and a number, so the first
            // prefix finds O_TMPFILE files and the second the named temporary ones.
            if (name.rfind(path("#"), 0) == 0 || name.rfind(path(".filter-host-"), 0) == 0) {
                // The output is being written; the frame is at the worker.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                kill(pid, SIGTERM);
                signalled = true;
                return;
            }
        }
    });
    EXPECT_TRUE(signalled);
    EXPECT_FALSE(r.timedOut);
    // The process has to die of the signal itself, so that its parent sees an interruption and not
    // an ordinary exit code.
    EXPECT_EQ(r.signal, SIGTERM);
    // The time is 0.0 s because the first frame is still in its draw when the signal comes.
    EXPECT_NE(r.err.find("filter-host: interrupted at 0.0 s; nothing written\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(readBytes(path("out.mp4")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    expectOnly({"in.mp4", "out.mp4"});
}

}  // namespace

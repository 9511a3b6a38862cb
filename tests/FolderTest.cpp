// A folder of pictures as a phone or a camera leaves it, through
// filter-host render --out-dir: every format the host reads is taken,
// whatever the case of its extension; what is not taken is counted in the
// summary by kind; a picture that cannot be read fails and is counted; and
// a batch that is interrupted ends with one line of what it wrote.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ExifPictures.h"
#include "FilterHostTest.h"
#include "Image.h"
#include "PictureFiles.h"
#include "PictureFormat.h"
#include "SepiaMatrix.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 16;
constexpr int kHeight = 8;

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

class FolderTest : public FilterHostTest {
protected:
    ProcessResult render(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"render", SEPIA_LIBRARY_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return runHost(all);
    }

    // A picture of `format` at `name`, through the host's own encoder or,
    // for a format it only reads, libheif's.
    void writePicture(const PictureFormat& format, const std::string& extension,
                      const std::string& name) const {
        const Image card = makeTestCard(kWidth, kHeight);
        if (format.abilities().writes) {
            writeImage(path(name), card, format.id());
        } else {
            writeHeif(path(name), extension == "avif", kWidth, kHeight, card.rgba.data(), {}, 1);
        }
    }

    std::set<std::string> namesIn(const std::string& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path(folder))) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
};

// Every extension of the format table, in lower and in upper case, with a
// subfolder, two files that are not pictures, a FIFO that has a picture's
// name and a link to a folder beside them.
TEST_F(FolderTest, EveryFormatTheHostReadsIsTakenInEitherCase) {
    fs::create_directories(path("photos/2024"));
    std::set<std::string> expected;
    for (const PictureFormat* format : pictureFormats()) {
        for (const std::string& extension : format->extensions()) {
            for (const std::string& written : {extension, upper(extension)}) {
                const std::string stem = "IMG_" + written + ".";
                writePicture(*format, extension, "photos/" + (stem + written));
                expected.insert(stem + (format->abilities().writes ? written : "png"));
            }
        }
    }
    writeBytes(path("photos/notes.txt"), {'h', 'i'});
    writeBytes(path("photos/README"), {'h', 'i'});
    ASSERT_EQ(mkfifo(path("photos/pipe.png").c_str(), 0600), 0);
    fs::create_directory_symlink(path("photos/2024"), path("photos/linked"));
    const std::string count = std::to_string(expected.size());

    const ProcessResult r = render({path("photos"), "--out-dir", path("out")});

    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(count + " pictures: " + count +
                         " written, 0 failed, 1 folder not entered (--recursive), 2 files that "
                         "are not pictures left alone, 2 links and special files left alone (2D "
                         "texture, "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(namesIn("out"), expected);
    for (const std::string& name : expected) {
        SCOPED_TRACE(name);
        const Image out = readImage(path("out/" + name));
        EXPECT_EQ(out.width, kWidth);
        EXPECT_EQ(out.height, kHeight);
    }
    EXPECT_LE(largestSepiaError(makeTestCard(kWidth, kHeight), readImage(path("out/IMG_PNG.PNG"))),
              kSepiaTolerance);
}

// A folder of nothing but pictures says nothing of what it left alone.
TEST_F(FolderTest, AFolderOfPicturesAloneSaysNothingMore) {
    fs::create_directories(path("photos"));
    writeHeif(path("photos/a.HEIC"), false, kWidth, kHeight,
              makeTestCard(kWidth, kHeight).rgba.data(), {}, 1);
    writeImage(path("photos/b.JPG"), makeTestCard(kWidth, kHeight), ImageFormat::Jpeg);

    const ProcessResult r = render({path("photos"), "--out-dir", path("out")});

    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("2 pictures: 2 written, 0 failed (2D texture, "), std::string::npos)
        << r.err;
    EXPECT_EQ(namesIn("out"), (std::set<std::string>{"a.png", "b.JPG"}));
}

// An output folder inside the input is the batch's own, never its input: a
// second run writes the same two pictures again, and no folder of the
// first run's outputs appears inside the outputs.
TEST_F(FolderTest, TheOutputFolderInsideTheInputIsNotWalked) {
    fs::create_directories(path("photos/d"));
    writeImage(path("photos/a.png"), makeTestCard(kWidth, kHeight), ImageFormat::Png);
    writeImage(path("photos/d/b.png"), makeTestCard(kWidth, kHeight), ImageFormat::Png);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const ProcessResult r = render({path("photos"), "-r", "--out-dir", path("photos/out")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("2 pictures: 2 written, 0 failed (2D texture, "), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(namesIn("photos/out"), (std::set<std::string>{"a.png", "d"}));
    EXPECT_EQ(namesIn("photos/out/d"), (std::set<std::string>{"b.png"}));
}

// A file with a picture's name that cannot be read fails with its place in
// the batch and is counted as failed; the others are written.
TEST_F(FolderTest, ADamagedPictureFailsAndIsCounted) {
    fs::create_directories(path("photos"));
    const Image card = makeTestCard(kWidth, kHeight);
    writeImage(path("photos/good.png"), card);
    writeImage(path("photos/cut.JPG"), card, ImageFormat::Jpeg);
    writeHeif(path("photos/cut.heic"), false, kWidth, kHeight, card.rgba.data(), {}, 1);
    for (const char* name : {"photos/cut.JPG", "photos/cut.heic"}) {
        std::vector<uint8_t> bytes = readBytes(path(name));
        bytes.resize(bytes.size() * 2 / 3);
        writeBytes(path(name), bytes);
    }
    writeBytes(path("photos/empty.webp"), {});

    const ProcessResult r = render({path("photos"), "--out-dir", path("out"), "--jobs", "2"});

    EXPECT_EQ(r.exitCode, 1) << r.err;
    for (const char* name : {"photos/cut.JPG", "photos/cut.heic", "photos/empty.webp"}) {
        EXPECT_NE(r.err.find("/4] cannot decode image " + path(name) + ": "), std::string::npos)
            << name << "\n"
            << r.err;
    }
    EXPECT_NE(r.err.find("4 pictures: 1 written, 3 failed (2D texture, "), std::string::npos)
        << r.err;
    EXPECT_EQ(namesIn("out"), (std::set<std::string>{"good.png"}));
}

// Where libheif cannot be opened, a HEIC or AVIF fails alone, saying so,
// and the batch's other pictures are written.
TEST_F(FolderTest, WithoutLibheifOnlyItsPicturesFail) {
    if (SEPIA_SANITIZED) {
        GTEST_SKIP() << "the sanitizer runtime's own dlopen comes before a preloaded one";
    }
    fs::create_directories(path("photos"));
    const Image card = makeTestCard(kWidth, kHeight);
    writeImage(path("photos/good.png"), card);
    writeHeif(path("photos/phone.heic"), false, kWidth, kHeight, card.rgba.data(), {}, 1);

    const ProcessResult r =
        runHost({"render", SEPIA_LIBRARY_PATH, path("photos"), "--out-dir", path("out")},
                {preloading(IO_FAULTS_PATH), std::string("REFUSE_LIBRARY=") + SEPIA_HEIF_LIBRARY});

    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(path("photos/phone.heic") + ": " + SEPIA_HEIF_LIBRARY +
                         ", which reads HEIC and AVIF, cannot be used: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2 pictures: 1 written, 1 failed (2D texture, "), std::string::npos)
        << r.err;
    EXPECT_EQ(namesIn("out"), (std::set<std::string>{"good.png"}));
}

// SIGINT or SIGTERM while a batch waits on its third picture (a FIFO no one
// writes): one line of what was written, the signal's own end, and no
// temporary file.
TEST_F(FolderTest, AnInterruptedBatchSaysWhatItWrote) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer holds a signal back until the thread's open(2) of the FIFO "
                    "returns, which it never does here";
#endif
#endif
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove_all(path("in"));
        fs::remove_all(path("out"));
        fs::create_directories(path("in"));
        writeImage(path("in/a.png"), makeTestCard(kWidth, kHeight));
        writeImage(path("in/b.png"), makeTestCard(kWidth, kHeight));
        ASSERT_EQ(mkfifo(path("in/c.png").c_str(), 0600), 0);
        const StartedProcess process = startProcess(
            emulated({FILTER_HOST_PATH, "render", SEPIA_LIBRARY_PATH, path("in/a.png"),
                      path("in/b.png"), path("in/c.png"), "--out-dir", path("out"), "--jobs", "1"}),
            {}, dir_.string());
        ASSERT_GT(process.pid, 0);
        bool sent = false;
        const ProcessResult r = finishProcess(process, 60, [&](int pid) {
            std::ifstream err(process.errPath);
            const std::string said((std::istreambuf_iterator<char>(err)),
                                   std::istreambuf_iterator<char>());
            if (!sent && said.find("[2/3]") != std::string::npos) {
                sent = kill(pid, signal) == 0;
            }
        });

        ASSERT_TRUE(sent) << r.err;
        EXPECT_EQ(r.signal, signal) << r.err;
        const std::vector<std::string> lines = hostLines(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "interrupted: 2 of 3 pictures written") << r.err;
        EXPECT_EQ(namesIn("out"), (std::set<std::string>{"a.png", "b.png"})) << "no temporary file";
    }
}

}  // namespace

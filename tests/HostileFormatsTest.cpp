// WebP, TIFF, HEIC and AVIF files made to cost the machine, refused by
// filter-host in one line, in bounded time and memory; and the large and
// many-directoried TIFFs near the same limits that it still reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FilterHostTest.h"
#include "FormatsFixture.h"
#include "Image.h"
#include "PictureFiles.h"
#include "Process.h"
#include "TestCard.h"

namespace {

namespace fs = std::filesystem;
using namespace formats;
using Clock = std::chrono::steady_clock;

// Before the limits, TIFFs like these made libtiff allocate what their
// byte counts and tile sizes declared, gigabytes; a fast run takes well
// under a second.
constexpr auto kTimeLimit = std::chrono::seconds(20);
// In KB, the unit in which Linux gives ru_maxrss: 307200, or 300 MB.
constexpr long kPeakLimitKb = 300L * 1024;

// Low byte first, as a little-endian TIFF wants it: 0x1234 becomes 34 12. Bits above the low 16
// are dropped without notice.
void put16(Bytes* out, uint32_t value) {
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
}
// The low half goes first, so 0x12345678 becomes 78 56 34 12.
void put32(Bytes* out, uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// One directory entry holding a single value. A `value` over 65535 needs type 4, since a SHORT is
// written with its low 16 bits only.
struct Entry {
    uint16_t tag;
    uint16_t type;  // 3 SHORT, 4 LONG
    uint32_t value;
};

// A little-endian TIFF of a 16 x 16 RGB picture, uncompressed, in one
// strip of `pixelBytes` bytes at offset 8; `directories` copies of its
// directory, chained, each with `extra` entries changed or added, the last
// pointing at `lastNext`.
Bytes handmadeTiff(const std::vector<Entry>& extra, size_t pixelBytes = 768,
                   uint32_t directories = 1, uint32_t lastNext = 0) {
    // The fields of a plain picture: 16 by 16, three samples a pixel, all 16 rows in one strip.
    // That strip needs 16 * 16 * 3 = 768 bytes, the default of `pixelBytes`.
    std::vector<Entry> entries = {
        {256, 3, 16}, {257, 3, 16}, {258, 3, 8},
        {259, 3, 1},  {262, 3, 2},  {273, 4, 8},
        {277, 3, 3},  {278, 3, 16}, {279, 4, static_cast<uint32_t>(pixelBytes)}};
    // An extra entry takes the place of one with the same tag, so that no tag appears twice; a new
    // tag is appended.
    for (const Entry& e : extra) {
        bool replaced = false;
        for (Entry& own : entries) {
            if (own.tag == e.tag) {
                own = e;
                replaced = true;
            }
        }
        if (!replaced) {
            entries.push_back(e);
        }
    }
    // TIFF wants a directory's entries in ascending order of tag, and the appended ones may be out
    // of place.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    Bytes tiff = {'I', 'I', 42, 0};
    // The directory follows the pixels at an even offset, as TIFF requires: 8 + 768 gives 776, and
    // an odd count of 101 gives 110.
    const uint32_t first = static_cast<uint32_t>(8 + pixelBytes + (pixelBytes & 1));
    put32(&tiff, first);
    // Fills the strip with grey. Its real length comes from `pixelBytes` alone, so an extra entry
    // can declare a strip far longer than the bytes present.
    tiff.resize(first, 0x80);
    // A count of 2 bytes, 12 for each entry and a link of 4: the nine basic entries make 2 + 108 +
    // 4 = 114.
    const uint32_t directorySize = static_cast<uint32_t>(2 + entries.size() * 12 + 4);
    for (uint32_t d = 0; d < directories; ++d) {
        put16(&tiff, static_cast<uint32_t>(entries.size()));
        for (const Entry& e : entries) {
            put16(&tiff, e.tag);
            put16(&tiff, e.type);
            put32(&tiff, 1);
            // A SHORT sits in the first two bytes of the four-byte value field, and the other two
            // pad it. Without the padding each later entry would be read out of step.
            if (e.type == 3) {
                put16(&tiff, e.value);
                put16(&tiff, 0);
            } else {
                put32(&tiff, e.value);
            }
        }
        // Links each copy to the next by its offset in the file: with the defaults the second
        // starts at 776 + 114 = 890. The last one takes `lastNext`, where 0 ends the chain and an
        // earlier offset makes it a loop.
        put32(&tiff, d + 1 < directories ? first + (d + 1) * directorySize : lastNext);
    }
    return tiff;
}

// Overwrites the little-endian size in bytes 4 to 7, so `webp` must hold at least 8 bytes. RIFF
// counts from after that field: a size of 0xfffffff0 stands for a file of 4294967280 + 8 =
// 4294967288 bytes, the figure the first case below expects.
Bytes withRiffSize(Bytes webp, uint32_t size) {
    webp[4] = static_cast<uint8_t>(size);
    webp[5] = static_cast<uint8_t>(size >> 8);
    webp[6] = static_cast<uint8_t>(size >> 16);
    webp[7] = static_cast<uint8_t>(size >> 24);
    return webp;
}

// A lossless WebP's VP8X header saying `side` x `side`.
Bytes webpDeclaring(uint32_t side) {
    // RIFF header, then a VP8X chunk with a body of 10 bytes, 30 bytes in all.
    Bytes webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8',
                  'X', 10,  0,   0,   0, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0};
    for (int i = 0; i < 3; ++i) {
        // VP8X stores each side less one in three little-endian bytes, the width at 24 and the
        // height at 27. A side of 16384 is written as ff 3f 00.
        webp[24 + i] = static_cast<uint8_t>((side - 1) >> (8 * i));
        webp[27 + i] = static_cast<uint8_t>((side - 1) >> (8 * i));
    }
    // Only zeros follow the header, so there is no picture to decode. The RIFF size is then set to
    // the true 4096 - 8 = 4088, so that the length gives no reason for a refusal.
    webp.resize(4096, 0);
    return withRiffSize(webp, static_cast<uint32_t>(webp.size() - 8));
}

// The start of an ISO media file of `brand`, as HEIC and AVIF files begin,
// with an image extent of `side` x `side` when `side` is not 0.
Bytes isoMedia(const char* brand, uint32_t side = 0) {
    // The first box takes 0x18 = 24 bytes, the size it declares; the 64 after it stay zero unless
    // an extent is put there.
    Bytes file(0x18 + 64, 0);
    // The length of 8 is needed because the text begins with zero bytes, at which a plain C string
    // would end. The literal is in two pieces because the escape \x18 would otherwise take in the
    // f of ftyp, which is a hex digit too.
    const std::string box = std::string(
                                "\0\0\0\x18"
                                "ftyp",
                                8) +
                            brand;
    std::copy(box.begin(), box.end(), file.begin());
    if (side != 0) {
        // The box declares 20 bytes but the array holds 16, up to the width; the height is added
        // below. Numbers are big-endian here, unlike in the TIFF above: 100000 is 00 01 86 a0.
        const uint8_t ispe[] = {0,
                                0,
                                0,
                                20,
                                'i',
                                's',
                                'p',
                                'e',
                                0,
                                0,
                                0,
                                0,
                                static_cast<uint8_t>(side >> 24),
                                static_cast<uint8_t>(side >> 16),
                                static_cast<uint8_t>(side >> 8),
                                static_cast<uint8_t>(side)};
        std::copy(std::begin(ispe), std::end(ispe), file.begin() + 0x18);
        // Copies the four bytes of the width once more as the height, which completes the 20
        // bytes.
        std::copy(std::begin(ispe) + 12, std::end(ispe), file.begin() + 0x18 + 16);
    }
    return file;
}

// What one run of the host came to. exitCode is -1 when the process was killed by a signal, and
// peakKb is ru_maxrss as wait4 reports it.
struct Measured {
    int exitCode = -1;
    std::string err;
    long peakKb = 0;
    Clock::duration elapsed{};
};

class HostileFormats : public FormatsTest {
protected:
    // filter-host rendering `bytes`, its own peak memory from wait4.
    // Empty `bytes`: the file is there already.
    Measured renderMeasured(const Bytes& bytes) const {
        // An empty vector leaves the file alone, for a test that has prepared one too large to
        // build in memory.
        if (!bytes.empty()) {
            writeBytes(path("hostile"), bytes);
        }
        // Started without being waited for, so that the wait4 below can reap it and get the usage
        // of this child alone, not a figure shared with earlier runs.
        const StartedProcess process =
            startProcess(emulated({FILTER_HOST_PATH, "render", SEPIA_LIBRARY_PATH, path("hostile"),
                                   path("out.png")}),
                         {}, dir_.string());
        Measured run;
        const Clock::time_point start = Clock::now();
        int status = 0;
        rusage usage{};
        // WNOHANG makes wait4 return 0 while the child runs, so the loop polls every 5 ms. The pid
        // is tested first because wait4 takes zero or a negative number to mean a group of
        // children or any child.
        while (process.pid > 0 && wait4(process.pid, &status, WNOHANG, &usage) == 0) {
            // A run over kTimeLimit already fails expectBounded, but it gets up to 60 s so that
            // its real time and memory can be reported.
            if (Clock::now() - start > 3 * kTimeLimit) {
                // A negative pid sends the signal to the process group of that number. The wait4
                // after it blocks until the child is reaped, and its status then gives an exit
                // code of -1.
                kill(-process.pid, SIGKILL);
                wait4(process.pid, &status, 0, &usage);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run.elapsed = Clock::now() - start;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peakKb = usage.ru_maxrss;
        // Read once the child has ended, so the text is complete, and before the files are
        // removed.
        const Bytes err = readBytes(process.errPath);
        run.err.assign(err.begin(), err.end());
        fs::remove(process.errPath);
        fs::remove(process.outPath);
        return run;
    }

    void expectBounded(const Measured& run) const {
        EXPECT_LT(run.elapsed, kTimeLimit);
        EXPECT_LT(run.peakKb, kPeakLimitKb) << "KB at the peak";
    }
};

// `make` is a function so that a file is built when its test runs, not when the cases are listed.
// `reason` is a bare pointer: its text must outlive the tests, as a literal or a constant of the
// namespace does.
struct HostileCase {
    const char* name;
    std::function<Bytes()> make;
    const char* reason;
};

// googletest finds this by its name and uses it to print a case; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileFormatFiles : public HostileFormats,
                           public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFormatFiles, AreRefusedInOneLine) {
    const HostileCase& c = GetParam();
    const Measured run = renderMeasured(c.make());
    EXPECT_EQ(run.exitCode, 1) << run.err;
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(run.err)) {
        // Other lines on standard error are left out, so the count of one holds for the host's own
        // messages.
        if (line.rfind("filter-host: ", 0) == 0) {
            lines.push_back(line);
        }
    }
    // Stops the test here if there is no line, as lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    expectBounded(run);
    EXPECT_FALSE(fs::exists(path("out.png")));
}

// A named constant and not a temporary, because the cases keep its c_str().
const std::string kOverBudget = "more than the limit of " + std::to_string(kDefaultMaxPixels);

INSTANTIATE_TEST_SUITE_P(
    Files, HostileFormatFiles,
    ::testing::Values(
        HostileCase{"WebpWhoseRiffSizeLies",
                    [] { return withRiffSize(webpCase(true, false).bytes, 0xfffffff0U); },
                    "its RIFF header declares 4294967288 bytes"},
        HostileCase{"WebpThenJunk",
                    [] {
                        Bytes webp = webpCase(true, false).bytes;
                        // 20 MB are added while the RIFF size stays that of the real picture, so
                        // the file is far longer than its header says.
                        webp.resize(webp.size() + (size_t{20} << 20), 0x5a);
                        return webp;
                    },
                    "holds more than its header allows"},
        HostileCase{"WebpCanvasOverTheBudget", [] { return webpDeclaring(16384); },
                    kOverBudget.c_str()},
        HostileCase{"WebpHeaderThenNothing", [] { return webpDeclaring(64); }, "damaged"},
        HostileCase{"TiffHeaderThenJunk",
                    [] {
                        // The directory is said to be at offset 8, where the junk starts. Its
                        // count reads as 0xa5a5 = 42405 entries, about 500 KB in a file of 4096
                        // bytes.
                        Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
                        tiff.resize(4096, 0xa5);
                        return tiff;
                    },
                    "directory"},
        HostileCase{"TiffDirectoryPastItsEnd",
                    [] {
                        // The big-endian form, with its directory at 0x7ffffff0 in a file of 64
                        // bytes.
                        Bytes tiff = {'M', 'M', 0, 42, 0x7f, 0xff, 0xff, 0xf0};
                        tiff.resize(64, 0);
                        return tiff;
                    },
                    "cannot decode image"},
        // 4 GB declared, 100 bytes there.
        HostileCase{"TiffHugeDeclaredStrip",
                    [] {
                        return handmadeTiff({{279, 4, 0xfffffff0U}}, 100);
                    },
                    "strip"},
        HostileCase{"TiffHugeTiles",
                    [] {
                        // Adds a tile's width, length, offset and byte count. One RGB tile of 2^20
                        // by 2^20 pixels would take 3 * 2^40 bytes, for a picture of 16 by 16.
                        return handmadeTiff(
                            {{322, 4, 1U << 20}, {323, 4, 1U << 20}, {324, 4, 8}, {325, 4, 768}});
                    },
                    "tiles of 1048576x1048576 pixels do not fit a 16x16 picture"},
        HostileCase{"TiffOverTheBudget",
                    [] {
                        // Type 4 is needed: as a SHORT, 100000 would be cut to 34464. The sides
                        // multiply to 10^10 pixels.
                        return handmadeTiff({{256, 4, 100000}, {257, 4, 100000}});
                    },
                    kOverBudget.c_str()},
        HostileCase{"TiffPlanesApart",
                    [] {
                        // Asks for the samples in separate planes instead of together in each
                        // pixel.
                        return handmadeTiff({{284, 3, 2}});
                    },
                    "this host reads 8- and 16-bit grey and RGB"},
        HostileCase{"HeicWithoutItsBoxes", [] { return isoMedia("heic"); },
                    "libheif cannot read it: "},
        HostileCase{"AvifWithoutItsBoxes", [] { return isoMedia("avif"); },
                    "libheif cannot read it: "},
        HostileCase{"HeicOverTheBudget", [] { return isoMedia("heic", 100000); },
                    kOverBudget.c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

// 65536 x 65536 multiplied in 32 bits is 0: the budget passed it, and half
// a gigabyte of file after the header was read before the decoder said no.
TEST_F(HostileFormats, SidesWhoseProductOverflowsAreRefusedBeforeTheBody) {
    writeBytes(path("hostile"), handmadeTiff({{256, 4, 65536}, {257, 4, 65536}}));
    // Extending the file adds zeros after the small TIFF. At 512 MB it is larger than the 300 MB
    // of kPeakLimitKb, so a host that held the body in memory would fail expectBounded too.
    fs::resize_file(path("hostile"), uint64_t{512} << 20);  // sparse: no disk
    const Measured run = renderMeasured({});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(kOverBudget), std::string::npos) << run.err;
    expectBounded(run);
}

// libtiff writes the directory after the pixels: a file is read as far as
// its directory even when that is past the 16 MB a header may take, from a
// pipe as from a file.
TEST_F(FormatsTest, ATiffWhoseDirectoryFollowsItsPixelsIsRead) {
    constexpr uint32_t kSide = 2400;  // 17 MB of RGB before the directory
    // The rows per strip change with the height, so that one strip still holds the whole picture.
    // It takes 2400 * 2400 * 3 = 17280000 bytes, which puts the directory at 17280008.
    writeBytes(path("late.tif"), handmadeTiff({{256, 3, kSide}, {257, 3, kSide}, {278, 3, kSide}},
                                              size_t{kSide} * kSide * 3));
    // Guards the premise: should the limit grow past this file, the test would pass without
    // showing anything.
    ASSERT_GT(fs::file_size(path("late.tif")), kPictureMetadataBytes);
    for (const std::string& in : {path("late.tif"), std::string("-")}) {
        const ProcessResult r =
            runHost({"render", SEPIA_LIBRARY_PATH, in, path("out.png")}, {}, path("late.tif"));
        // Must pass before the output is read, since in the second turn the out.png of the first
        // is still there.
        ASSERT_EQ(r.exitCode, 0) << in << ": " << r.err;
        EXPECT_EQ(readImage(path("out.png")).width, static_cast<int>(kSide)) << in;
    }
}

TEST_F(HostileFormats, OnlyTheFirstOfThousandsOfDirectoriesIsRead) {
    for (const uint32_t lastNext : {0U, 8U + 768U}) {  // the last ends, or loops to the first
        // 20000 directories of 114 bytes make a file of about 2.3 MB. In the second turn the last
        // one points to 776, the first directory, so a reader that followed the links to their end
        // would not finish.
        const Measured run = renderMeasured(handmadeTiff({}, 768, 20000, lastNext));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        expectBounded(run);
        EXPECT_EQ(readImage(path("out.png")).width, 16);
    }
}

TEST_F(HostileFormats, AnAnimatedWebpIsRefusedByName) {
    // Two frames, assembled as libwebpmux's animation encoder does.
    const Image card = makeTestCard(kWidth, kHeight);
    WebPAnimEncoderOptions options;
    ASSERT_TRUE(WebPAnimEncoderOptionsInit(&options));
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(kWidth, kHeight, &options);
    ASSERT_NE(encoder, nullptr);
    WebPConfig config;
    WebPConfigInit(&config);
    for (int frame = 0; frame < 2; ++frame) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        // Set before the import so that the pixels go into the argb array, which is changed below
        // for the second frame.
        picture.use_argb = 1;
        picture.width = kWidth;
        picture.height = kHeight;
        WebPPictureImportRGBA(&picture, card.rgba.data(), kWidth * 4);
        if (frame == 1) {
            // Inverts the colour of the first pixel and keeps its alpha. The encoder may merge a
            // frame equal to the one before it, which could leave a file with no animation.
            picture.argb[0] ^= 0xffffffU;  // a second frame unlike the first
        }
        EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, frame * 100, &config));
        WebPPictureFree(&picture);
    }
    // A null picture tells the encoder that no more frames come; 200 is the time in ms at which
    // the second frame ends.
    WebPAnimEncoderAdd(encoder, nullptr, 200, nullptr);
    WebPData animation{};
    ASSERT_TRUE(WebPAnimEncoderAssemble(encoder, &animation));
    // Copied out first, because WebPDataClear frees the buffer that `animation` points to.
    const Bytes bytes(animation.bytes, animation.bytes + animation.size);
    WebPDataClear(&animation);
    WebPAnimEncoderDelete(encoder);

    const Measured run = renderMeasured(bytes);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(
        run.err.find("filter-host: cannot decode image " + path("hostile") + ": an animated WebP"),
        std::string::npos)
        << run.err;
    expectBounded(run);
}

}  // namespace

// Picture files made to cost the machine: a chunk that declares gigabytes,
// endless bytes after a good header, a JPEG of thousands of scans, a cut
// JPEG made to look whole. Each is refused with one line, quickly and in a
// little memory, by filter-host as a user runs it; and the good files near
// the same limits still decode.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FilterHostTest.h"
#include "HostError.h"
#include "Image.h"
#include "PictureFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Generous for a slow emulated CI; before the limits the worst of these
// took gigabytes, or minutes.
// Under an emulator everything takes some times longer.
const auto kTimeLimit = std::chrono::seconds(emulated({}).empty() ? 20 : 90);
// Peak resident memory of filter-host refusing a file: a few MB natively,
// more under sanitizers or an emulator; the files below took 2 GB and more.
// A sanitizer's shadow memory comes on top.
constexpr long kPeakLimitKb = (SEPIA_SANITIZED ? 3 : 1) * 300L * 1024;

void appendBigEndian(Bytes* out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// --- PNG ---------------------------------------------------------------------

void appendPngChunk(Bytes* png, const char* type, const Bytes& data, uint32_t declared) {
    appendBigEndian(png, declared, 4);
    const size_t start = png->size();
    png->insert(png->end(), type, type + 4);
    png->insert(png->end(), data.begin(), data.end());
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, png->data() + start, static_cast<uInt>(png->size() - start)));
    appendBigEndian(png, crc, 4);
}

// A PNG signature and a 16x16 RGB header, then a chunk of `type` whose
// length says 2 GB and whose data is three bytes: a file of 44 bytes.
Bytes pngWithHugeChunk(const char* type) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    appendBigEndian(&header, 16, 4);
    appendBigEndian(&header, 16, 4);
    header.insert(header.end(), {8, PNG_COLOR_TYPE_RGB, 0, 0, 0});
    appendPngChunk(&png, "IHDR", header, static_cast<uint32_t>(header.size()));
    appendBigEndian(&png, 0x7fffffff, 4);
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), {'a', 'b', 'c'});
    return png;
}

// A well-formed profile of `size` bytes: the minimal one with room after it,
// and its header's length to match. The room is zeros, or with `noisy`
// bytes that zlib cannot make smaller.
Bytes iccProfileOf(size_t size, bool noisy = false) {
    Bytes profile = minimalIccProfile();
    const size_t used = profile.size();
    profile.resize(size);
    uint32_t noise = 54321;
    for (size_t i = used; noisy && i < size; ++i) {
        noise = noise * 1103515245U + 12345U;
        profile[i] = static_cast<uint8_t>(noise >> 16);
    }
    for (int i = 0; i < 4; ++i) {
        profile[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
    }
    return profile;
}

// An 8x8 RGB PNG with that profile in its iCCP chunk; zlib makes the
// padding a few KB, unless it is noisy.
Bytes pngWithProfile(size_t size, bool noisy = false) {
    Bytes unused;
    PngRecipe rgb;
    rgb.colourType = PNG_COLOR_TYPE_RGB;
    rgb.iccProfile = iccProfileOf(size, noisy);
    return makePng(rgb, 8, 8, &unused);
}

Bytes smallPng(int side) {
    Bytes unused;
    PngRecipe rgb;
    rgb.colourType = PNG_COLOR_TYPE_RGB;
    return makePng(rgb, side, side, &unused);
}

// --- JPEG --------------------------------------------------------------------

// Entropy-coded bits as a JPEG scan holds them: padded with ones, every
// 0xff byte followed by a stuffed zero.
class ScanBits {
public:
    void put(uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            current_ = static_cast<uint8_t>(current_ << 1 | ((bits >> i) & 1));
            if (++filled_ == 8) {
                flushByte();
            }
        }
    }
    Bytes finish() {
        while (filled_ != 0) {
            put(1, 1);
        }
        return std::move(bytes_);
    }

private:
    void flushByte() {
        bytes_.push_back(current_);
        if (current_ == 0xff) {
            bytes_.push_back(0);
        }
        current_ = 0;
        filled_ = 0;
    }
    Bytes bytes_;
    uint8_t current_ = 0;
    int filled_ = 0;
};

void appendMarker(Bytes* jpeg, uint8_t marker, const Bytes& body) {
    jpeg->insert(jpeg->end(), {0xff, marker});
    appendBigEndian(jpeg, static_cast<uint32_t>(body.size() + 2), 2);
    jpeg->insert(jpeg->end(), body.begin(), body.end());
}

// One grey component; spectral band Ss..Se, successive approximation 0/0.
void appendScanHeader(Bytes* jpeg, int first, int last) {
    appendMarker(jpeg, 0xda,
                 {1, 1, 0x00, static_cast<uint8_t>(first), static_cast<uint8_t>(last), 0x00});
}

// A grey progressive JPEG of `side` x `side` mid-grey pixels, built by
// hand: one DC scan, then `acScans` scans of the AC band that are as small
// as a scan can be, one end-of-band run over every block (a few bytes for
// a picture of any size), each of them one more pass over every block.
// With `empty` the AC scans hold no data at all.
Bytes progressiveJpeg(int side, int acScans, bool empty) {
    Bytes jpeg = {0xff, 0xd8};
    Bytes table = {0x00};
    table.insert(table.end(), 64, 1);
    appendMarker(&jpeg, 0xdb, table);
    Bytes frame = {8};
    appendBigEndian(&frame, static_cast<uint32_t>(side), 2);
    appendBigEndian(&frame, static_cast<uint32_t>(side), 2);
    frame.insert(frame.end(), {1, 1, 0x11, 0});
    appendMarker(&jpeg, 0xc2, frame);
    // DC: one code, '0', for a difference of nothing. AC: '0' for an
    // end-of-band run of 2^14 plus 14 bits, '10' for one of 2^3 plus 3.
    Bytes dc = {0x00, 1};
    dc.insert(dc.end(), 15, 0);
    dc.push_back(0x00);
    appendMarker(&jpeg, 0xc4, dc);
    Bytes ac = {0x10, 1, 1};
    ac.insert(ac.end(), 14, 0);
    ac.insert(ac.end(), {0xe0, 0x30});
    appendMarker(&jpeg, 0xc4, ac);

    const uint32_t blocks = static_cast<uint32_t>((side + 7) / 8) * ((side + 7) / 8);
    appendScanHeader(&jpeg, 0, 0);
    ScanBits dcBits;
    for (uint32_t b = 0; b < blocks; ++b) {
        dcBits.put(0, 1);
    }
    const Bytes dcData = dcBits.finish();
    jpeg.insert(jpeg.end(), dcData.begin(), dcData.end());

    ScanBits acBits;
    uint32_t left = blocks;
    for (; left >= (1u << 14); left -= std::min<uint32_t>(left, 32767)) {
        acBits.put(0, 1);
        acBits.put(std::min<uint32_t>(left, 32767) - (1u << 14), 14);
    }
    for (; left >= 8; left -= 8) {
        acBits.put(0b10, 2);
        acBits.put(0, 3);
    }
    EXPECT_EQ(left, 0u) << "a side that is a multiple of 64 makes whole runs";
    const Bytes acData = empty ? Bytes{} : acBits.finish();
    for (int s = 0; s < acScans; ++s) {
        appendScanHeader(&jpeg, 1, 63);
        jpeg.insert(jpeg.end(), acData.begin(), acData.end());
    }
    jpeg.insert(jpeg.end(), {0xff, 0xd9});
    return jpeg;
}

const std::vector<std::vector<uint8_t>> kColours = {{200, 100, 50}, {50, 100, 200}};

Bytes smallJpeg(const Bytes& profile = {}) {
    return makeJpeg(JpegKind::Rgb, kColours, 2, 32, 0, profile);
}

// A baseline JPEG cut within its scan and given an end-of-image marker:
// whole to look at, its last rows never sent.
Bytes cutJpegMadeToLookWhole() {
    Bytes jpeg = smallJpeg();
    const uint8_t sos[] = {0xff, 0xda};
    const size_t scan = static_cast<size_t>(
        std::search(jpeg.begin(), jpeg.end(), std::begin(sos), std::end(sos)) - jpeg.begin());
    jpeg.resize(scan + (jpeg.size() - scan) / 2);
    jpeg.insert(jpeg.end(), {0xff, 0xd9});
    return jpeg;
}

// `jpeg` with comment markers of 64 KB each after its SOI, `bytes` in all.
Bytes withComments(const Bytes& jpeg, size_t bytes) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (size_t added = 0; added < bytes; added += 65533) {
        appendMarker(&out, 0xfe, Bytes(65533, 'c'));
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

Bytes profileOf(size_t size) {
    Bytes profile(size);
    for (size_t i = 0; i < size; ++i) {
        profile[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    }
    return profile;
}

Bytes withJunk(Bytes bytes, size_t junk) {
    bytes.resize(bytes.size() + junk, 0x5a);
    return bytes;
}

// --- filter-host, measured ---------------------------------------------------

struct Measured {
    int exitCode = -1;  // -1: killed, or did not exit normally
    std::string err;
    long peakKb = 0;
    Clock::duration elapsed{};
};

std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class HostileFileTest : public FilterHostTest {
protected:
    // filter-host with `args`; its standard input is `stdinFd` when given.
    // Its own peak memory comes from wait4; a run past three times the time
    // limit is killed.
    // `render - out.png` fed `head` and then junk through a pipe, until the host
    // stops reading (or twice the largest read, should it never stop).
    Measured renderEndless(Bytes head) const {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return {};
        }
        std::thread writer([fd = fds[1], chunk = std::move(head)]() mutable {
            // The host closing its end must come back as EPIPE, not a signal.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            uint64_t written = 0;
            while (written < 2 * kMaxPictureFileBytes) {
                const ssize_t n = write(fd, chunk.data(), chunk.size());
                if (n <= 0) {
                    break;
                }
                written += static_cast<uint64_t>(n);
                chunk.assign(1 << 17, 0x5a);
            }
            close(fd);
        });
        Measured run = runMeasured({"render", SEPIA_LIBRARY_PATH, "-", path("out.png")}, fds[0]);
        close(fds[0]);
        writer.join();
        return run;
    }

    Measured runMeasured(const std::vector<std::string>& args, int stdinFd = -1) const {
        std::vector<std::string> argv = emulated({FILTER_HOST_PATH});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        pointers.reserve(argv.size() + 1);
        for (std::string& word : argv) {
            pointers.push_back(word.data());
        }
        pointers.push_back(nullptr);
        const std::string errPath = path(".stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        Measured result;
        const Clock::time_point start = Clock::now();
        pid_t pid = 0;
        const int spawned =
            posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            result.err = "cannot start filter-host";
            return result;
        }
        int status = 0;
        rusage usage{};
        while (wait4(pid, &status, WNOHANG, &usage) == 0) {
            if (Clock::now() - start > 3 * kTimeLimit) {
                kill(pid, SIGKILL);
                wait4(pid, &status, 0, &usage);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        result.elapsed = Clock::now() - start;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.peakKb = usage.ru_maxrss;
        result.err = slurp(errPath);
        return result;
    }

    Measured renderFile(const std::string& name, const Bytes& bytes) const {
        writeBytes(path(name), bytes);
        return runMeasured({"render", SEPIA_LIBRARY_PATH, path(name), path("out.png")});
    }

    // What filter-host says, without the plug-in's own log lines.
    static std::vector<std::string> hostLines(const Measured& run) {
        std::vector<std::string> lines;
        for (const std::string& line : splitLines(run.err)) {
            if (line.rfind("filter-host: ", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Refused with one line that holds `reason`, in time and within
    // `peakLimitKb`, and nothing written.
    void expectRefused(const Measured& run, const std::string& reason,
                       long peakLimitKb = kPeakLimitKb) const {
        EXPECT_EQ(run.exitCode, 1) << run.err;
        const std::vector<std::string> lines = hostLines(run);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find(reason), std::string::npos) << run.err;
        EXPECT_LT(run.elapsed, kTimeLimit);
        EXPECT_LT(run.peakKb, peakLimitKb) << "KB at the peak";
        EXPECT_FALSE(std::filesystem::exists(path("out.png")));
    }
};

struct HostileCase {
    const char* name;
    Bytes (*make)();
    const char* reason;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileFiles : public HostileFileTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFiles, AreRefusedQuicklyInLittleMemory) {
    const HostileCase& c = GetParam();
    expectRefused(renderFile("hostile", c.make()), c.reason);
}

std::string limitText(uint64_t width, uint64_t height) {
    return "holds more than its header allows: at most " +
           std::to_string(pictureFileLimit(width, height)) + " bytes for a " +
           std::to_string(width) + "x" + std::to_string(height) + " picture";
}

const std::string kPng16Limit = limitText(16, 16);
const std::string kJpegLimit = limitText(64, 32);
const std::string kScanLimit = "more than " + std::to_string(kMaxJpegScans) + " scans";
const std::string kMetadataLimit = "markers before the first scan take more than the limit of " +
                                   std::to_string(kPictureMetadataBytes) + " bytes";

INSTANTIATE_TEST_SUITE_P(
    Files, HostileFiles,
    ::testing::Values(
        // libpng allocated what the length said before reading the data.
        HostileCase{"HugeText", [] { return pngWithHugeChunk("tEXt"); }, "truncated"},
        HostileCase{"HugeCompressedText", [] { return pngWithHugeChunk("zTXt"); }, "truncated"},
        HostileCase{"HugeInternationalText", [] { return pngWithHugeChunk("iTXt"); }, "truncated"},
        HostileCase{"HugePalette", [] { return pngWithHugeChunk("sPLT"); }, "truncated"},
        HostileCase{"HugeProfile", [] { return pngWithHugeChunk("iCCP"); }, "truncated"},
        HostileCase{"HugePrivateChunk", [] { return pngWithHugeChunk("prVt"); }, "truncated"},
        HostileCase{"PngThenJunk", [] { return withJunk(smallPng(16), size_t{20} << 20); },
                    kPng16Limit.c_str()},
        HostileCase{"JpegThenJunk", [] { return withJunk(smallJpeg(), size_t{20} << 20); },
                    kJpegLimit.c_str()},
        // 4096 x 4096 and 20000 scans of 16 bytes: half a MB that cost
        // minutes of passes over 262144 blocks.
        HostileCase{"ThousandsOfScans", [] { return progressiveJpeg(4096, 20000, false); },
                    kScanLimit.c_str()},
        HostileCase{"ThousandsOfEmptyScans", [] { return progressiveJpeg(4096, 20000, true); },
                    "Corrupt JPEG data: premature end of data segment"},
        HostileCase{"CutJpegWithItsEndAppended", cutJpegMadeToLookWhole,
                    "Corrupt JPEG data: premature end of data segment"},
        HostileCase{"JpegMarkersOverTheLimit",
                    [] { return withComments(smallJpeg(), kPictureMetadataBytes); },
                    kMetadataLimit.c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

// A profile over the limit costs no more than one at it: it is dropped
// with one warning before the render, and the picture is written without.
class OversizedProfiles : public HostileFileTest,
                          public ::testing::WithParamInterface<HostileCase> {};

TEST_P(OversizedProfiles, AreDroppedWithOneWarningAndThePictureIsWritten) {
    const HostileCase& c = GetParam();
    const Measured run = renderFile("hostile", c.make());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = hostLines(run);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0], "filter-host: warning: " + path("hostile") + ": " + c.reason);
    EXPECT_LT(run.elapsed, kTimeLimit);
    EXPECT_LT(run.peakKb, kPeakLimitKb) << "KB at the peak";
    ASSERT_TRUE(std::filesystem::exists(path("out.png")));
    EXPECT_TRUE(pngIccProfile(readBytes(path("out.png"))).empty());
}

const std::string kProfileDropped =
    "its colour profile is dropped: it is larger than the limit "
    "of " +
    std::to_string(kMaxColourProfileBytes) + " bytes";

INSTANTIATE_TEST_SUITE_P(
    Files, OversizedProfiles,
    ::testing::Values(
        // libpng's own limit on the inflated profile.
        HostileCase{"PngProfileOverTheLimit",
                    [] { return pngWithProfile(kMaxColourProfileBytes + 1); },
                    kProfileDropped.c_str()},
        // An iCCP chunk itself over libpng's chunk limit, which libpng
        // would take for a fatal error.
        HostileCase{"PngProfileChunkOverTheLimit",
                    [] { return pngWithProfile(kMaxColourProfileBytes + (64 << 10), true); },
                    kProfileDropped.c_str()},
        HostileCase{"JpegProfileOverTheLimit",
                    [] { return smallJpeg(iccProfileOf(kMaxColourProfileBytes + 1)); },
                    kProfileDropped.c_str()},
        HostileCase{"JpegProfileFarOverTheLimit",
                    [] { return smallJpeg(profileOf(kPictureMetadataBytes - (1 << 20))); },
                    kProfileDropped.c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileFileTest, AnEndlessInputIsRefusedAfterItsFirstBytes) {
    expectRefused(runMeasured({"render", SEPIA_LIBRARY_PATH, "/dev/zero", path("out.png")}),
                  "not a picture format this host reads (it reads PNG, JPEG, WebP, TIFF, HEIC, "
                  "AVIF)");
}

// Through a pipe nothing tells the size: the host reads up to the bound and
// stops, while the writer would go on for ever.
TEST_F(HostileFileTest, AGoodHeaderThenEndlessJunkThroughAPipeStopsAtTheBound) {
    expectRefused(renderEndless(smallPng(16)), kPng16Limit);
}

// What is read is held in no more memory than the bound it is read to: the
// largest a header allows (a 10000x10000 picture may come in a file of
// 1 GiB), then endless junk through a pipe.
TEST_F(HostileFileTest, TheLargestReadTakesNoMoreMemoryThanItsBound) {
    if (SEPIA_SANITIZED || !emulated({}).empty()) {
        GTEST_SKIP() << "a sanitizer's or an emulator's own memory would hide the host's";
    }
    ASSERT_EQ(pictureFileLimit(10000, 10000), kMaxPictureFileBytes);
    // The bound's worth and the host's own 30 MB or so; a buffer grown by
    // doubling took half as much again as the bound.
    const long limitKb = static_cast<long>(kMaxPictureFileBytes >> 10) + 200L * 1024;
    expectRefused(renderEndless(withPngSize(smallPng(16), 10000, 10000)), limitText(10000, 10000),
                  limitKb);
}

// A header over the pixel budget is refused before the body is read: were
// the body read first, the host would take up to the largest file it reads
// from a writer that never ends.
TEST_F(HostileFileTest, AHeaderOverTheBudgetIsRefusedBeforeTheBody) {
    // 65536 x 65536 is 2^32 pixels: a count in 32 bits would be 0.
    for (const uint32_t side : {20000U, 65536U}) {
        SCOPED_TRACE(side);
        const Measured run = renderEndless(withPngSize(smallPng(16), side, side));
        const uint64_t pixels = uint64_t{side} * side;
        expectRefused(run, "too large: " + std::to_string(side) + "x" + std::to_string(side) +
                               " is " + std::to_string(pixels) +
                               " pixels, more than the limit of 134217728");
        EXPECT_LT(run.peakKb, 300L * 1024) << "the body was not read";
    }
}

// Each worker of --jobs held its own hostile file: the bounds are per file,
// so four cost what one does.
TEST_F(HostileFileTest, ManyWorkersCostWhatOneDoes) {
    std::vector<std::string> args = {"render", SEPIA_LIBRARY_PATH};
    for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT"}) {
        const std::string name = std::string(type) + ".png";
        writeBytes(path(name), pngWithHugeChunk(type));
        args.push_back(path(name));
    }
    std::filesystem::create_directory(path("out"));
    args.insert(args.end(), {"--out-dir", path("out"), "--jobs", "4"});
    const Measured run = runMeasured(args);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(hostLines(run).size(), 4u) << "one line a file:\n" << run.err;
    EXPECT_LT(run.elapsed, kTimeLimit);
    EXPECT_LT(run.peakKb, kPeakLimitKb) << "KB at the peak";
}

// --- The limits at their edges, through the reading side itself ----------

class PictureLimits : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = ::testing::TempDir() + "/hostile-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override { std::remove(file_.c_str()); }

    Image decoded(const Bytes& bytes) {
        writeBytes(file_, bytes);
        return decodeImage(readEncodedImage(file_));
    }
    std::string refusal(const Bytes& bytes) {
        try {
            decoded(bytes);
        } catch (const HostError& error) {
            return error.what();
        }
        return "accepted";
    }

    std::string file_;
};

TEST_F(PictureLimits, AFileMayHoldExactlyWhatItsHeaderAllows) {
    for (const Bytes& picture : {smallPng(16), smallJpeg()}) {
        const bool png = picture[0] == 0x89;
        SCOPED_TRACE(png ? "PNG" : "JPEG");
        const uint64_t limit = png ? pictureFileLimit(16, 16) : pictureFileLimit(64, 32);
        const Bytes atLimit = withJunk(picture, static_cast<size_t>(limit) - picture.size());
        EXPECT_EQ(decoded(atLimit).width, png ? 16 : 64) << "trailing bytes after the picture";
        const std::string over = refusal(withJunk(atLimit, 1));
        EXPECT_NE(over.find(png ? kPng16Limit : kJpegLimit), std::string::npos) << over;
        // The same from memory, as the fuzzer gives it.
        EXPECT_THROW(parseEncodedImage("memory", withJunk(atLimit, 1)), HostError);
        EXPECT_NO_THROW(parseEncodedImage("memory", atLimit));
    }
}

TEST(PictureFileLimit, GrowsWithThePixelsUpToTheCap) {
    EXPECT_EQ(pictureFileLimit(0, 0), kPictureMetadataBytes);
    EXPECT_EQ(pictureFileLimit(100, 10), kPictureMetadataBytes + 1000 * kPictureBytesPerPixel);
    EXPECT_EQ(pictureFileLimit(kMaxPictureSide, kMaxPictureSide), kMaxPictureFileBytes);
    EXPECT_EQ(pictureFileLimit(0xffffffff, 0xffffffff), kMaxPictureFileBytes) << "no overflow";
}

TEST_F(PictureLimits, AJpegMayHaveAsManyScansAsTheLimit) {
    // With the DC scan first: 500 scans in all, and then one more.
    const Image image = decoded(progressiveJpeg(64, kMaxJpegScans - 1, false));
    ASSERT_EQ(image.width, 64);
    EXPECT_EQ(image.pixel(10, 10)[0], 128) << "mid grey: every coefficient zero";
    const std::string over = refusal(progressiveJpeg(64, kMaxJpegScans, false));
    EXPECT_NE(over.find(kScanLimit), std::string::npos) << over;
}

TEST_F(PictureLimits, AColourProfileMayBeAsLargeAsTheLimit) {
    for (const bool noisy : {false, true}) {
        SCOPED_TRACE(noisy ? "a profile zlib cannot make smaller" : "a profile of zeros");
        const Bytes profile = iccProfileOf(kMaxColourProfileBytes, noisy);
        const Image jpeg = decoded(smallJpeg(profile));
        EXPECT_EQ(jpeg.iccProfile, profile);
        EXPECT_TRUE(jpeg.warnings.empty());
        const Image png = decoded(pngWithProfile(kMaxColourProfileBytes, noisy));
        EXPECT_EQ(png.iccProfile, profile);
        EXPECT_TRUE(png.warnings.empty());
    }
}

// Good files that come near what the limits look at keep decoding.
TEST_F(PictureLimits, GoodFilesNearTheLimitsStillDecode) {
    // Text chunks of every kind, skipped unread now: the pixels as without.
    Bytes expected;
    PngRecipe rgb;
    rgb.colourType = PNG_COLOR_TYPE_RGB;
    const Bytes plain = makePng(rgb, 16, 16, &expected);
    Bytes withText(plain.begin(), plain.begin() + 33);  // signature and IHDR
    const std::string words = std::string("Comment") + '\0' + std::string(1 << 20, 'w');
    appendPngChunk(&withText, "tEXt", Bytes(words.begin(), words.end()),
                   static_cast<uint32_t>(words.size()));
    appendPngChunk(&withText, "prVt", Bytes(1000, 1), 1000);
    withText.insert(withText.end(), plain.begin() + 33, plain.end());
    EXPECT_EQ(decoded(withText).rgba, expected);

    // Bytes between the last scan and the end marker: libjpeg warns of
    // extraneous data, but every block had been read.
    Bytes padded = smallJpeg();
    padded.insert(padded.end() - 2, {0x12, 0x34, 0x56});
    EXPECT_EQ(decoded(padded).rgba, decoded(smallJpeg()).rgba);

    // libjpeg's own progression, and EXIF with a profile in a grey JPEG.
    EXPECT_EQ(decoded(makeJpeg(JpegKind::Progressive, kColours, 2, 32, 0)).width, 64);
    EXPECT_EQ(
        decoded(makeJpeg(JpegKind::Grey, {{30}, {90}}, 2, 16, 6, minimalIccProfile())).iccProfile,
        minimalIccProfile());
}

}  // namespace

// check's elf-build reads a plug-in's file within its bound whatever the
// file holds or claims: a sparse giant is refused unread, and a section
// header that claims more than the file has, or more than a check reads,
// is refused before anything of that size is held. Each says why, and the
// check's peak stays far below the bound on a plug-in's file.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "PictureFiles.h"
#include "Process.h"

namespace {

// The bound on a plug-in's file that elf-build names.
constexpr uint64_t kLargestElf = uint64_t{1} << 28;

// Well under the bound: a check that read a file of it would pass it.
constexpr long kPeakLimitKb = 128L * 1024;

class ElfBoundTest : public FilterHostTest {
protected:
    // elf-build alone on `plugin`, with the peak of the largest process of
    // the run (check and its child), taken by a process of its own that
    // waits for the run: this one's other children do not count.
    struct Measured {
        std::string out;
        long peakKb = -1;
    };

    Measured elfBuild(const std::string& plugin) const {
        const std::vector<std::string> argv = emulated(
            {FILTER_HOST_PATH, "check", plugin, "--only", "elf-build", "--timeout", timeLimit(20)});
        const std::string outPath = path("check.out");
        // Made before fork: the children of a process with threads call
        // nothing that may allocate.
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        const pid_t measurer = fork();
        if (measurer == 0) {
            const pid_t child = fork();
            if (child == 0) {
                const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(out, STDOUT_FILENO);
                execv(args[0], args.data());
                _exit(127);
            }
            int status = 0;
            waitpid(child, &status, 0);
            rusage usage{};
            getrusage(RUSAGE_CHILDREN, &usage);
            // In megabytes, to fit an exit code: the limit is far below 255.
            _exit(static_cast<int>(std::min<long>(usage.ru_maxrss / 1024, 255)));
        }
        int status = 0;
        waitpid(measurer, &status, 0);
        Measured run;
        run.peakKb = WIFEXITED(status) ? WEXITSTATUS(status) * 1024L : -1;
        const std::vector<uint8_t> out = readBytes(outPath);
        run.out.assign(out.begin(), out.end());
        return run;
    }

    // A copy of a real plug-in whose .dynsym header `patch` changes.
    void patchedPlugin(const std::string& name, const std::function<void(Elf64_Shdr&)>& patch,
                       uint64_t grownTo = 0) const {
        std::vector<uint8_t> bytes = readBytes(SEPIA_LIBRARY_PATH);
        Elf64_Ehdr header{};
        std::memcpy(&header, bytes.data(), sizeof(header));
        for (uint16_t i = 0; i < header.e_shnum; ++i) {
            Elf64_Shdr section{};
            uint8_t* at = bytes.data() + header.e_shoff + i * uint64_t{header.e_shentsize};
            std::memcpy(&section, at, sizeof(section));
            if (section.sh_type == SHT_DYNSYM) {
                patch(section);
                std::memcpy(at, &section, sizeof(section));
            }
        }
        writeBytes(path(name), bytes);
        if (grownTo != 0) {
            ASSERT_EQ(truncate(path(name).c_str(), static_cast<off_t>(grownTo)), 0);
        }
    }
};

TEST_F(ElfBoundTest, ElfBuildHoldsToItsBound) {
    // 3 GB, all hole but for a real plug-in's header.
    std::vector<uint8_t> header = readBytes(SEPIA_LIBRARY_PATH);
    header.resize(sizeof(Elf64_Ehdr));
    writeBytes(path("sparse.so"), header);
    ASSERT_EQ(truncate(path("sparse.so").c_str(), off_t{3} << 30), 0);
    // A section that claims a terabyte of a small file.
    patchedPlugin("claims.so", [](Elf64_Shdr& dynsym) { dynsym.sh_size = uint64_t{1} << 40; });
    // One that claims 200 MB of a sparse file that has them, under the bound
    // on the file but far past what a check reads.
    patchedPlugin(
        "holds.so", [](Elf64_Shdr& dynsym) { dynsym.sh_size = uint64_t{200} << 20; },
        uint64_t{240} << 20);

    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"sparse.so", "larger than 268435456 bytes"},
        {"claims.so", "cut short: its headers place 1099511627776 bytes at offset"},
        {"holds.so", "its headers ask for more than the 67108864 bytes read of a plug-in's file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Measured run = elfBuild(path(c.file));
        const std::map<std::string, CheckLine> lines = checkLines(run.out);
        ASSERT_EQ(lines.count("elf-build"), 1U) << run.out;
        EXPECT_EQ(lines.at("elf-build").verdict, "failed");
        EXPECT_NE(
            lines.at("elf-build")
                .reason.find("cannot read " + path(c.file) + " as a shared object: " + c.reason),
            std::string::npos)
            << lines.at("elf-build").reason;
        EXPECT_GT(run.peakKb, 0);
        EXPECT_LT(run.peakKb, kPeakLimitKb) << "kB at the peak, a file of " << kLargestElf;
    }
    // The real plug-in, read the same way, still passes.
    const Measured real = elfBuild(SEPIA_LIBRARY_PATH);
    EXPECT_EQ(checkLines(real.out).at("elf-build").verdict, "passed") << real.out;
}

}  // namespace

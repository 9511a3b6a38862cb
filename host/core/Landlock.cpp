#include "Landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <glob.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Later ABI versions' rights, for headers older than the kernel.
constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kTruncate = 1ULL << 14;    // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;    // ABI 5
constexpr uint64_t kScopeSignal = 1ULL << 1;  // ABI 6

// What each ABI version can restrict: every right it knows is handled, so
// that only what a rule grants is allowed.
uint64_t handledFiles(int abi) {
    uint64_t all = (1ULL << 13) - 1;  // ABI 1: execute to make-sym
    if (abi >= 2) {
        all |= 1ULL << 13;  // refer
    }
    if (abi >= 3) {
        all |= kTruncate;
    }
    if (abi >= 5) {
        all |= kIoctlDev;
    }
    return all;
}

// The ruleset's attributes as ABI 6 has them; older kernels take a prefix.
struct RulesetAttributes {
    uint64_t handledFs;
    uint64_t handledNet;
    uint64_t scoped;
};

struct PathBeneath {
    uint64_t allowed;
    int32_t parent;
} __attribute__((packed));

int abiVersion() {
    const long version =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version < 0 ? -errno : static_cast<int>(version);
}

class Ruleset {
public:
    Ruleset(int fd, uint64_t handled) : fd_(fd), handled_(handled) {}
    ~Ruleset() { ::close(fd_); }
    Ruleset(const Ruleset&) = delete;
    Ruleset& operator=(const Ruleset&) = delete;

    // `rights` beneath `path`, narrowed to what a file takes when it is
    // one; a path that is not there is left out.
    void allow(const std::string& path, uint64_t rights) {
        const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        struct stat status {};
        if (fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode)) {
            rights &= kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
        }
        PathBeneath rule{rights & handled_, fd};
        syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        ::close(fd);
    }
    // Every path `pattern` matches.
    void allowMatches(const char* pattern, uint64_t rights) {
        glob_t found{};
        if (glob(pattern, 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) {
                allow(found.gl_pathv[i], rights);
            }
        }
        globfree(&found);
    }
    bool enforce() const { return syscall(SYS_landlock_restrict_self, fd_, 0) == 0; }

private:
    int fd_;
    uint64_t handled_;
};

constexpr uint64_t kRead = kReadFile | kReadDir | kExecute;

// The dynamic loader's folders, and what Mesa reads: its drivers, its
// configuration, the vendor-neutral dispatch's lists, the CPUs it may
// spread llvmpipe's threads over. A GPU's render nodes, and what libdrm
// reads about them, where the machine has one.
void allowSystem(Ruleset& ruleset) {
    for (const char* path : {"/lib",
                             "/lib32",
                             "/lib64",
                             "/usr/lib",
                             "/usr/lib32",
                             "/usr/lib64",
                             "/usr/local/lib",
                             "/etc/ld.so.cache",
                             "/etc/ld.so.preload",
                             "/usr/share/glvnd",
                             "/etc/glvnd",
                             "/usr/share/egl",
                             "/etc/egl",
                             "/etc/localtime",
                             "/usr/share/zoneinfo",
                             "/dev/urandom",
                             "/usr/share/drirc.d",
                             "/etc/drirc",
                             "/usr/share/vulkan",
                             "/usr/share/libdrm",
                             "/sys/devices/system/cpu",
                             "/proc/cpuinfo",
                             "/proc/sys/kernel/osrelease"}) {
        ruleset.allow(path, kRead);
    }
    // Cross-built libraries, and those an emulator takes the program's from.
    ruleset.allowMatches("/usr/*-linux-gnu*", kRead);
    if (const char* prefix = std::getenv("QEMU_LD_PREFIX")) {
        ruleset.allow(prefix, kRead);
    }
    // Where the user points the loader.
    if (const char* folders = std::getenv("LD_LIBRARY_PATH")) {
        const std::string list = folders;
        for (size_t start = 0; start <= list.size();) {
            const size_t end = std::min(list.find(':', start), list.size());
            if (end > start) {
                ruleset.allow(list.substr(start, end - start), kRead);
            }
            start = end + 1;
        }
    }
    // /proc/self is a link to /proc/<pid>: the folder itself is the rule.
    ruleset.allow("/proc/self/", kRead);
    ruleset.allow("/dev/null", kReadFile | kWriteFile | kTruncate);
    ruleset.allow("/dev/dri", kRead | kWriteFile | kIoctlDev);
    struct stat dri {};
    if (stat("/dev/dri", &dri) == 0) {
        ruleset.allow("/sys/dev/char", kRead);
        ruleset.allow("/sys/devices", kRead);
    }
}

}  // namespace

int restrictFiles(const SandboxRules& rules, std::string* why) {
    const int abi = abiVersion();
    if (abi <= 0) {
        *why = abi == -EOPNOTSUPP ? "disabled at boot" : "not in this kernel";
        return 0;
    }
    RulesetAttributes attributes{handledFiles(abi), 0, abi >= 6 ? kScopeSignal : 0};
    // ABI 1 to 3 know the first field, 4 and 5 the first two.
    const size_t size = abi >= 6 ? sizeof(attributes) : abi >= 4 ? 16 : 8;
    const long fd = syscall(SYS_landlock_create_ruleset, &attributes, size, 0);
    if (fd < 0) {
        *why = std::string("refused (") + std::strerror(errno) + ")";
        return 0;
    }
    Ruleset ruleset(static_cast<int>(fd), attributes.handledFs);
    allowSystem(ruleset);
    ruleset.allow(rules.plugin.find('/') == std::string::npos ? "./" + rules.plugin : rules.plugin,
                  kReadFile | kExecute);
    for (const std::string& path : rules.readable) {
        ruleset.allow(path, kRead);
    }
    for (const std::string& path : rules.writable) {
        ruleset.allow(path, handledFiles(abi) & ~kIoctlDev);
    }
    if (!ruleset.enforce()) {
        *why = std::string("refused (") + std::strerror(errno) + ")";
        return 0;
    }
    return abi;
}

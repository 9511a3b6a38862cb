#include "Sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Landlock.h"
#include "LeakChecked.h"
#include "ProgramName.h"

namespace {

// How a refused call is answered: EPERM at once, as a worker's plug-in
// sees it, or SIGSYS first, for trapRefusals to count it.
constexpr uint32_t kRefuseWithEperm = SCMP_ACT_ERRNO(EPERM);
constexpr uint32_t kRefuseWithTrap = SCMP_ACT_TRAP;
static_assert(kRefuseWithEperm == (SECCOMP_RET_ERRNO | EPERM) &&
                  kRefuseWithTrap == SECCOMP_RET_TRAP,
              "the raw signal filter takes libseccomp's actions as the kernel's");

// A signal's target as the kernel takes it: the low half of the first
// argument, a pid_t (the platforms built for are little-endian).
constexpr uint32_t kFirstArgument = offsetof(seccomp_data, args);

// Signals to this process or its own group alone: kill(0), kill(pid),
// kill(-pgid), and tgkill, tkill, rt_sigqueueinfo and rt_tgsigqueueinfo
// aimed at this process. libseccomp takes one comparison of an argument a
// rule, and a set of three allowed targets needs three, so this filter is
// written out; the rest of the policy is libseccomp's (installSeccomp).
// `refuse` is the action for the rest (libseccomp's SCMP_ACT_* are the
// kernel's SECCOMP_RET_* values).
bool installSignalFilter(uint32_t refuse) {
    const auto self = static_cast<uint32_t>(getpid());
    const auto group = static_cast<uint32_t>(-getpgrp());
    const auto arch = static_cast<uint32_t>(seccomp_arch_native());
    constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        // Another architecture's calls are libseccomp's filter's to refuse.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kAllow),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kill, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tgkill, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tkill, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigqueueinfo, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_tgsigqueueinfo, 0, 7),
        // To this process alone.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgument),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, self, 5, 4),
        // kill: this process, its group, or the group by 0.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgument),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, self, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, group, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, refuse),
        BPF_STMT(BPF_RET | BPF_K, kAllow),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])),
                            program};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Everything else a worker is refused, with EPERM so that a plug-in sees
// an ordinary failure: ptrace, another process's memory, signals through
// a pidfd, sockets but AF_UNIX (the worker's own lines are socketpairs made
// before), and io_uring, which could open sockets past this filter.
// `refuse` is kRefuseWithEperm for a worker (kRefuseWithTrap: trapRefusals).
bool installSeccomp(uint32_t refuse) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        return false;
    }
    bool made = true;
    for (const int call :
         {SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(pidfd_send_signal),
          SCMP_SYS(io_uring_setup), SCMP_SYS(pidfd_getfd)}) {
        made = made && seccomp_rule_add(filter, refuse, call, 0) == 0;
    }
    // The leak checker traces its own process from a child as the process
    // exits (a plug-in that calls exit, say): a build with it lets a worker
    // be traced by its own children, the sandbox's only gap there.
    if (!kLeakChecked) {
        made = made && seccomp_rule_add(filter, refuse, SCMP_SYS(ptrace), 0) == 0;
    }
    made = made && seccomp_rule_add(filter, refuse, SCMP_SYS(socket), 1,
                                    SCMP_A0(SCMP_CMP_NE, AF_UNIX)) == 0;
    // The kernel is told of the filter only now: a failure above leaves none.
    made = made && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return made && installSignalFilter(refuse);
}

// Landlock refuses a file with EACCES and tells nobody, so the check's child
// traps every open and makes it again itself, marked with a flag bit the
// kernel drops from open's flags unread, which this filter lets through:
// the answer is the kernel's as ever, and the handler sees it.
constexpr long kOpenAgain = 1L << 30;
static_assert((kOpenAgain & (O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_DIRECTORY | O_NOFOLLOW |
                             O_CLOEXEC | O_PATH | O_TMPFILE | O_LARGEFILE)) == 0,
              "the mark is no flag of open's");

bool installOpenTraps() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        return false;
    }
    bool made = seccomp_rule_add(filter, SCMP_ACT_TRAP, SCMP_SYS(openat), 1,
                                 SCMP_A2(SCMP_CMP_MASKED_EQ, kOpenAgain, 0)) == 0;
#if defined(__x86_64__)
    made = made && seccomp_rule_add(filter, SCMP_ACT_TRAP, SCMP_SYS(open), 1,
                                    SCMP_A1(SCMP_CMP_MASKED_EQ, kOpenAgain, 0)) == 0;
#endif
    made = made && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return made;
}

// The files refused, kept as the calls are: a slot a file and access, its
// name written by the thread that claimed it before it is marked ready.
constexpr size_t kFileSlots = 16;
constexpr size_t kFileNameBytes = 240;
struct FileSlot {
    std::atomic<int> state{0};  // 0 free, 1 being written, 2 ready
    std::atomic<unsigned> count{0};
    bool writing = false;
    char name[kFileNameBytes] = {};
};
FileSlot fileSlots[kFileSlots];
std::atomic<unsigned> filesNotKept{0};

bool sameFile(const FileSlot& slot, const char* name, bool writing) {
    return slot.writing == writing && std::strncmp(slot.name, name, kFileNameBytes - 1) == 0;
}

void keepFile(const char* name, bool writing) {
    for (FileSlot& slot : fileSlots) {
        int state = slot.state.load();
        if (state == 0 && slot.state.compare_exchange_strong(state, 1)) {
            slot.writing = writing;
            std::strncpy(slot.name, name, kFileNameBytes - 1);
            slot.count.store(1);
            slot.state.store(2);
            return;
        }
        if (state == 2 && sameFile(slot, name, writing)) {
            slot.count.fetch_add(1);
            return;
        }
    }
    filesNotKept.fetch_add(1);
}

// The trapped open made again, marked; its answer, or -errno.
long openAgain(int call, long first, long second, long third, long fourth) {
    const int saved = errno;
    const long answer = call == SYS_openat
                            ? syscall(SYS_openat, first, second, third | kOpenAgain, fourth)
                            : syscall(call, first, second | kOpenAgain, third);
    const long result = answer < 0 ? -errno : answer;
    errno = saved;
    if (result == -EACCES) {
        const long flags = call == SYS_openat ? third : second;
        // The call's own argument, a pointer the kernel has just read.
        keepFile(reinterpret_cast<const char*>(  // NOLINT(performance-no-int-to-ptr)
                     call == SYS_openat ? second : first),
                 (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0);
    }
    return result;
}

// What the trapped calls were, kept by the SIGSYS handler with atomics
// alone: a slot a call and socket domain, claimed by the first of them.
constexpr size_t kRefusalSlots = 32;
struct RefusalSlot {
    std::atomic<uint64_t> key{0};  // (call + 1) << 32 | argument; 0 free
    std::atomic<unsigned> count{0};
};
RefusalSlot refusalSlots[kRefusalSlots];
std::atomic<unsigned> refusalsNotKept{0};

void keepRefusal(int call, long argument) {
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(call)) + 1) << 32 |
                         static_cast<uint32_t>(call == SYS_socket ? argument : 0);
    for (RefusalSlot& slot : refusalSlots) {
        uint64_t seen = slot.key.load();
        if (seen == 0 && slot.key.compare_exchange_strong(seen, key)) {
            seen = key;
        }
        if (seen == key) {
            slot.count.fetch_add(1);
            return;
        }
    }
    refusalsNotKept.fetch_add(1);
}

// The call's first argument and its answer live in one register on
// aarch64, so the argument is read before the answer is written.
bool isOpen(int call) {
#if defined(__x86_64__)
    return call == SYS_openat || call == SYS_open;
#else
    return call == SYS_openat;
#endif
}

void onRefusedCall(int /*signal*/, siginfo_t* info, void* context) {
    auto* registers = &static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    if (isOpen(info->si_syscall)) {
        const greg_t* r = registers->gregs;
        registers->gregs[REG_RAX] =
            openAgain(info->si_syscall, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10]);
        return;
    }
    keepRefusal(info->si_syscall, static_cast<long>(registers->gregs[REG_RDI]));
    registers->gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
    if (isOpen(info->si_syscall)) {
        const auto* r = registers->regs;
        registers->regs[0] = static_cast<uint64_t>(
            openAgain(info->si_syscall, static_cast<long>(r[0]), static_cast<long>(r[1]),
                      static_cast<long>(r[2]), static_cast<long>(r[3])));
        return;
    }
    keepRefusal(info->si_syscall, static_cast<long>(registers->regs[0]));
    registers->regs[0] = static_cast<uint64_t>(-EPERM);
#else
    (void)info;
    (void)registers;
#endif
}

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kTrapsRefusals = true;
#else
constexpr bool kTrapsRefusals = false;
#endif

std::string syscallName(int call) {
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call);
    std::string text = name != nullptr ? name : "system call " + std::to_string(call);
    std::free(name);
    return text;
}

}  // namespace

std::string trapRefusals() {
    // 2: a filter, the sandbox's, is in force.
    if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 2) {
        return "seccomp is not in force here: the kernel, or an emulator such as qemu-user, "
               "does not carry it";
    }
    if (!kTrapsRefusals) {
        return "refused calls are not trapped on this architecture";
    }
    struct sigaction action {};
    action.sa_sigaction = onRefusedCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0) {
        return std::string("no SIGSYS handler: ") + std::strerror(errno);
    }
    // Of the sandbox's answer and this one the kernel takes the trap.
    if (!installSeccomp(kRefuseWithTrap) || !installOpenTraps()) {
        return "the kernel refused a second seccomp filter";
    }
    return "";
}

TrappedRefusals trappedRefusals() {
    TrappedRefusals trapped;
    for (const RefusalSlot& slot : refusalSlots) {
        const uint64_t key = slot.key.load();
        if (key == 0) {
            break;
        }
        Refusal refusal;
        refusal.call = syscallName(static_cast<int>((key >> 32) - 1));
        refusal.argument = static_cast<int32_t>(key & 0xffffffffU);
        refusal.count = slot.count.load();
        trapped.calls.push_back(refusal);
    }
    for (const FileSlot& slot : fileSlots) {
        if (slot.state.load() != 2) {
            break;
        }
        trapped.files.push_back({slot.name, slot.writing, slot.count.load()});
    }
    trapped.notKept = refusalsNotKept.load() + filesNotKept.load();
    struct sigaction now {};
    sigaction(SIGSYS, nullptr, &now);
    trapped.handlerReplaced = (now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != onRefusedCall;
    return trapped;
}

void letLeakCheckerTrace() {
    if (kLeakChecked) {
        prctl(PR_SET_DUMPABLE, 1);
    }
}

std::string enterSandbox(const SandboxRules& rules) {
    // Mesa's shader cache would be written below the home folder.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    const bool noNewPrivs = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    std::string why;
    const int landlock = restrictFiles(rules, &why);
    const bool seccomp = noNewPrivs && installSeccomp(kRefuseWithEperm);
    std::string on;
    const auto add = [&on](const std::string& part) { on += (on.empty() ? "" : ", ") + part; };
    if (landlock > 0) {
        add("landlock v" + std::to_string(landlock));
    }
    if (seccomp) {
        add("seccomp");
    }
    if (noNewPrivs) {
        add("no-new-privs");
    }
    std::string off;
    if (landlock == 0) {
        off += "; landlock: " + why;
    }
    if (!seccomp) {
        off += "; seccomp: refused by the kernel";
    }
    return (on.empty() ? "none" : on) + off;
}

void warnWithoutSandbox(const std::string& plugin) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        const char* program = programName();
        std::fprintf(
            stderr, "%s%swarning: --no-sandbox: plug-in %s runs with the host's own rights\n",
            program != nullptr ? program : "", program != nullptr ? ": " : "", plugin.c_str());
    }
}

std::vector<std::string> writableFromEnvironment() {
    std::vector<std::string> folders;
    const char* value = std::getenv("FILTER_HOST_WRITABLE");
    if (value == nullptr) {
        return folders;
    }
    const std::string list = value;
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(':', start), list.size());
        if (end > start) {
            folders.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return folders;
}

// What the plug-in tried that the workers' sandbox refused: a finding, not a
// fault. A plug-in that needs what the sandbox refuses works in `check` but
// fails in every worker, and its author should hear which calls those were.
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CheckHelpers.h"
#include "Renderer.h"
#include "Sandbox.h"
#include "ShownText.h"

namespace checks {

namespace {

std::string domainName(long domain) {
    static const std::map<long, const char*> kNames = {
        {AF_INET, "AF_INET"},     {AF_INET6, "AF_INET6"},         {AF_NETLINK, "AF_NETLINK"},
        {AF_PACKET, "AF_PACKET"}, {AF_BLUETOOTH, "AF_BLUETOOTH"}, {AF_VSOCK, "AF_VSOCK"},
    };
    const auto found = kNames.find(domain);
    return found != kNames.end() ? found->second : "domain " + std::to_string(domain);
}

// What the sandbox refuses the call for, as a worker's sandbox has it.
std::string refusedFor(const std::string& call) {
    static const std::map<std::string, const char*> kWhy = {
        {"kill", "a signal outside its worker"},
        {"tkill", "a signal outside its worker"},
        {"tgkill", "a signal outside its worker"},
        {"rt_sigqueueinfo", "a signal outside its worker"},
        {"rt_tgsigqueueinfo", "a signal outside its worker"},
        {"pidfd_send_signal", "a signal through a pidfd"},
        {"ptrace", "tracing a process"},
        {"process_vm_readv", "another process's memory"},
        {"process_vm_writev", "another process's memory"},
        {"pidfd_getfd", "another process's descriptor"},
        {"io_uring_setup", "io_uring"},
    };
    const auto found = kWhy.find(call);
    return found != kWhy.end() ? found->second : "";
}

// "kill ×1 (a signal outside its worker), socket ×2 (AF_INET)": each call
// once, the sockets' domains together, in the order first refused.
std::string refusedCalls(const std::vector<Refusal>& calls) {
    struct Counted {
        unsigned count = 0;
        std::vector<std::string> domains;
    };
    std::vector<std::string> order;
    std::map<std::string, Counted> counted;
    for (const Refusal& refusal : calls) {
        if (counted.count(refusal.call) == 0) {
            order.push_back(refusal.call);
        }
        Counted& entry = counted[refusal.call];
        entry.count += refusal.count;
        if (refusal.call == "socket") {
            entry.domains.push_back(domainName(refusal.argument));
        }
    }
    std::string text;
    for (const std::string& call : order) {
        const Counted& entry = counted[call];
        std::string why = refusedFor(call);
        for (const std::string& domain : entry.domains) {
            why += (why.empty() ? "" : ", ") + domain;
        }
        text += (text.empty() ? "" : ", ") + call + " ×" + std::to_string(entry.count) +
                (why.empty() ? "" : " (" + why + ")");
    }
    return text;
}

// "/etc/passwd (read) ×1, /tmp/log (write) ×2", each name shown escaped.
std::string refusedFiles(const std::vector<RefusedFile>& files) {
    std::string text;
    for (const RefusedFile& file : files) {
        text += (text.empty() ? "" : ", ") + shown(file.name) +
                (file.writing ? " (write) ×" : " (read) ×") + std::to_string(file.count);
    }
    return text;
}

std::string finding(const TrappedRefusals& trapped, const std::string& frameStopped) {
    std::string refused;
    if (!trapped.calls.empty()) {
        refused = refusedCalls(trapped.calls);
    }
    if (!trapped.files.empty()) {
        refused += (refused.empty() ? "files " : "; files ") + refusedFiles(trapped.files);
    }
    std::string after;
    if (trapped.notKept > 0) {
        after += "; " + std::to_string(trapped.notKept) + " more refusals not kept";
    }
    if (trapped.handlerReplaced) {
        after +=
            "; the plug-in put a SIGSYS handler of its own in place, and what it was "
            "refused after that is not listed";
    }
    if (!frameStopped.empty()) {
        after += "; the frame stopped early: " + frameStopped;
    }
    if (!refused.empty()) {
        throw CheckWarning{"refused: " + refused + after};
    }
    if (!frameStopped.empty()) {
        throw CheckSkip{"the frame did not come through (see the checks of the table): " +
                        frameStopped};
    }
    return "the sandbox refused nothing" + after;
}

}  // namespace

std::string checkSandbox(CheckContext& context) {
    if (!context.options().sandbox) {
        throw CheckSkip{"--no-sandbox"};
    }
    // Before the plug-in loads, so that its constructors are watched too,
    // and before the GL driver starts its threads.
    const std::string untrapped = trapRefusals();
    if (!untrapped.empty()) {
        throw CheckSkip{untrapped};
    }
    std::string frameStopped;
    try {
        // Destroyed in turn: release by the renderer, then Destroy.
        const std::unique_ptr<PluginInstance> instance = context.newInstance();
        FrameRenderer renderer = makeRenderer(context, instance->table());
        renderCard(renderer);
    } catch (const CheckFailure& failure) {
        // What is wrong with the frame is the other checks' to say.
        frameStopped = failure.reason;
    }
    return finding(trappedRefusals(), frameStopped);
}

}  // namespace checks

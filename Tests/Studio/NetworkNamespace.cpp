/*
 * Builds a network namespace joined to the host by a veth pair, by running the ip tool as child
 * processes. make() derives names and a /30 subnet from the process id, tries up to eight sets,
 * and hands back an object whose destructor runs the deletions. It needs root.
 */
#include "NetworkNamespace.h"

#include "Support/ChildProcess.h"
#include "Support/Environment.h"
#include "Support/Executor.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace tessaray::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* ip = "/usr/sbin/ip";

// `ip` with the arguments: whether it ended well, and what it said.
bool runIP(const std::vector<std::string>& arguments, std::string* said = nullptr) {
    // The callback shares ownership, so the buffer lives as long as either side needs it, and the
    // mutex guards against output arriving while it is read. A run over 20 seconds is terminated
    // and counts as failed.
    auto output = std::make_shared<std::pair<std::mutex, std::string>>();
    SerialQueue exits("tessaray.test.ip");
    const auto child = ChildProcess::spawn({ip, arguments, Environment::childEnvironment({})},
                                           [output](std::string_view bytes) {
                                               std::lock_guard lock(output->first);
                                               output->second.append(bytes);
                                           },
                                           nullptr, exits);
    const bool ended = child->waitForExit(20s);
    if (!ended) child->terminate(2s);
    if (said) {
        std::lock_guard lock(output->first);
        *said = output->second;
    }
    return ended && child->exitStatus() == 0;
}

}  // namespace

// Judge success by the pointer, not by why: an earlier attempt may have left its reason there
// before a later one succeeded.
std::unique_ptr<NetworkNamespace> NetworkNamespace::make(std::string& why) {
    if (::geteuid() != 0 || !std::filesystem::exists(ip)) {
        why = "making a network namespace needs root and iproute2";
        return nullptr;
    }
    // Names and a subnet from the process id, so that test processes side by side do not meet;
    // a subnet already on a link is passed over.
    const long pid = ::getpid();
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long slot = (pid * 8 + attempt) % (64 * 256);
        // Kept short because Linux allows 15 characters in a link name: "tsh12345-0" has 10.
        const std::string suffix = std::to_string(pid % 100000) + "-" + std::to_string(attempt);
        std::unique_ptr<NetworkNamespace> made(new NetworkNamespace);
        made->name_ = "tessaray-test-" + suffix;
        made->hostLink_ = "tsh" + suffix;
        const std::string peerLink = "tsn" + suffix;
        const std::string subnet = "10.213." + std::to_string(slot / 64) + ".";
        made->hostAddress_ = subnet + std::to_string(slot % 64 * 4 + 1);
        made->peerAddress_ = subnet + std::to_string(slot % 64 * 4 + 2);
        std::string said;
        if (!runIP({"netns", "add", made->name_}, &said)) {
            why = "ip netns add: " + said;
            // A name already taken moves on to the next attempt; another error would just repeat,
            // so it ends here.
            if (said.find("exists") != std::string::npos) continue;
            return nullptr;
        }
        // Stops at the first failure, so said holds that command's words. The peer moves before it
        // gets its address, because changing namespace drops addresses.
        const bool joined =
            runIP({"link", "add", made->hostLink_, "type", "veth", "peer", "name", peerLink}, &said) &&
            runIP({"link", "set", peerLink, "netns", made->name_}, &said) &&
            runIP({"addr", "add", made->hostAddress_ + "/30", "dev", made->hostLink_}, &said) &&
            runIP({"link", "set", made->hostLink_, "up"}, &said) &&
            runIP({"netns", "exec", made->name_, ip, "addr", "add", made->peerAddress_ + "/30", "dev", peerLink}, &said) &&
            runIP({"netns", "exec", made->name_, ip, "link", "set", peerLink, "up"}, &said) &&
            runIP({"netns", "exec", made->name_, ip, "link", "set", "lo", "up"}, &said);
        if (joined) return made;
        why = "joining the namespace: " + said;
        // The destructor takes away what was made.
    }
    return nullptr;
}

NetworkNamespace::~NetworkNamespace() {
    // Deleting the namespace deletes its end of the pair, and with it this one.
    runIP({"netns", "delete", name_});
    // Matters when the peer never reached the namespace and the pair is still on the host. When
    // the link is already gone this fails, and the result is ignored.
    runIP({"link", "delete", hostLink_});
}

}  // namespace tessaray::testing

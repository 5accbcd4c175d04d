#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tessaray::testing {

// A network namespace of the test's own, joined to this machine by a veth pair on a /30 of its
// own: a second machine's address, for a browser run inside it with `ip netns exec`. Removed,
// with its link, when it goes.
class NetworkNamespace {
public:
    // None, with the reason in `why`, when this process may not make one (not root, no iproute2).
    static std::unique_ptr<NetworkNamespace> make(std::string& why);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return name_; }
    // This machine's address on the link, and the namespace's.
    const std::string& hostAddress() const { return hostAddress_; }
    const std::string& peerAddress() const { return peerAddress_; }

private:
    NetworkNamespace() = default;

    std::string name_;
    std::string hostLink_;
    std::string hostAddress_;
    std::string peerAddress_;
};

}  // namespace tessaray::testing

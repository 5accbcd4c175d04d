#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessaray {

// Who holds the places of the connections that send requests. A peer that has not shown it may
// use the API holds no place another client needs: connections from other machines that have not
// presented the access token share a part of the places, a few per address, so that loopback
// clients and token holders always find one. An address whose connection presented the token is
// trusted as loopback is from then on (the newest few such addresses are kept). Any thread.
class LocalAPIAdmission : public std::enable_shared_from_this<LocalAPIAdmission> {
public:
    struct Limits {
        std::size_t total = 64;
        // Connections from other machines that have not presented the token, all together and
        // from one address.
        std::size_t unproven = 32;
        std::size_t perPeer = 8;
    };
    static constexpr std::size_t keptProvenAddresses = 64;

    // One connection's place, given back by release() or when it goes.
    class Place {
    public:
        Place(std::shared_ptr<LocalAPIAdmission> owner, std::string address, bool unproven)
            : owner_(std::move(owner)), address_(std::move(address)), unproven_(unproven) {}
        ~Place() { release(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // The connection presented the token.
        void prove();
        void release();

    private:
        friend class LocalAPIAdmission;
        const std::shared_ptr<LocalAPIAdmission> owner_;
        const std::string address_;
        // Guarded by the owner's lock.
        bool unproven_;
        bool released_ = false;
    };

    static std::shared_ptr<LocalAPIAdmission> create(Limits limits);

    // A place for a new connection from `address` (loopback or not), or none when there is none
    // for it.
    std::shared_ptr<Place> admit(const std::string& address, bool loopback);

private:
    explicit LocalAPIAdmission(Limits limits) : limits_(limits) {}
    // With lock_ held.
    void leaveUnproven(const std::string& address);

    const Limits limits_;
    std::mutex lock_;
    std::size_t total_ = 0;
    std::size_t unproven_ = 0;
    std::map<std::string, std::size_t> unprovenPerPeer_;
    std::deque<std::string> provenAddresses_;
};

}  // namespace tessaray

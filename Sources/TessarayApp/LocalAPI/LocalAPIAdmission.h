#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaray {

// Who holds the places of the connections that send requests. A peer that has not shown it may
// use the API holds no place another client needs: connections from other machines that have not
// presented the access token share a part of the places, a few per address. An address whose
// connection presented the token is trusted as loopback is from then on (the newest few such
// addresses are kept). Any thread.
//
// A connection that is not being answered holds its place only until someone needs it: when a
// newcomer finds its share (or the whole) full, the connection of that share that waits longest
// goes to make room: one without the token before a trusted one, one that has not yet sent a whole
// request before one kept alive between requests, the oldest first; one whose bytes wait unread
// is speaking and stays. So neither silent
// connections of a few addresses nor a local process's idle ones keep out a client that speaks;
// a newcomer is refused only when every place of its share is busy with a request. A newcomer
// without the token makes room only among those without it.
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

    // The connection behind a place, as far as making room asks of it.
    struct Occupant {
        // Bytes of its peer wait unread: it is speaking, and keeps its place. Called with the
        // admission's lock held, only while the place is held: it must not end the connection
        // (which gives its place back). None: never.
        std::function<bool()> speaking;
        // Closes the connection once its place is taken away; called without the lock.
        std::function<void()> evict;
    };

    // One connection's place, given back by release(), by its eviction, or when it goes.
    class Place {
    public:
        Place(std::shared_ptr<LocalAPIAdmission> owner, std::string address, bool unproven, Occupant occupant)
            : owner_(std::move(owner)), address_(std::move(address)), unproven_(unproven), occupant_(std::move(occupant)) {}
        ~Place() { release(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // The connection presented the token.
        void prove();
        // A whole request came: the place is not taken while it is answered. False when it was
        // taken already (the connection is being closed).
        bool answering();
        // The reply went: the connection waits for its next request, and may make room again.
        void awaitingRequest();
        void release();

    private:
        friend class LocalAPIAdmission;
        enum class Stage { opening, answering, keptAlive };

        const std::shared_ptr<LocalAPIAdmission> owner_;
        const std::string address_;
        // Guarded by the owner's lock.
        bool unproven_;
        bool released_ = false;
        Stage stage_ = Stage::opening;
        // When the place entered its stage, in the owner's order of events.
        std::uint64_t since_ = 0;
        const Occupant occupant_;
    };

    static std::shared_ptr<LocalAPIAdmission> create(Limits limits);

    // A place for a new connection from `address` (loopback or not), or none when there is none
    // for it. Making room for it calls the `evict` of the occupant that gives up its place, on
    // this thread; `occupant` is the new connection.
    std::shared_ptr<Place> admit(const std::string& address, bool loopback, Occupant occupant = {});

private:
    explicit LocalAPIAdmission(Limits limits) : limits_(limits) {}
    // With lock_ held.
    void leaveUnproven(const std::string& address);
    void forget(Place& place);
    // The place that makes room for a newcomer among those `within` accepts, or none.
    template <typename Within>
    Place* roomAmong(Within within) const;

    const Limits limits_;
    std::mutex lock_;
    std::size_t unproven_ = 0;
    std::map<std::string, std::size_t> unprovenPerPeer_;
    std::deque<std::string> provenAddresses_;
    // The places held, in no order.
    std::vector<Place*> places_;
    std::uint64_t events_ = 0;
};

}  // namespace tessaray

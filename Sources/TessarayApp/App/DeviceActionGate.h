#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace tessaray {

// Decides who may drive the phone: one exclusive owner (an agent action batch or a workflow
// playback), or any number of short manual actions side by side, never both. Nobody waits: a
// claim that cannot be granted now is refused, and the caller reports it. Safe from any thread;
// every operation is one check-and-change under the lock, which never calls out.
class DeviceActionGate {
public:
    enum class ExclusiveOwner { agentBatch, workflowPlayback };

    // A granted manual lease that gives itself back when destroyed. The gate must outlive it.
    class ManualLease {
    public:
        ManualLease(ManualLease&& other) noexcept;
        ManualLease& operator=(ManualLease&& other) noexcept;
        ~ManualLease();

    private:
        friend class DeviceActionGate;
        explicit ManualLease(DeviceActionGate& gate) : gate_(&gate) {}
        void release();

        DeviceActionGate* gate_;
    };

    // A granted exclusive ownership that ends itself when destroyed. The gate must outlive it.
    class ExclusiveClaim {
    public:
        ExclusiveClaim(ExclusiveClaim&& other) noexcept;
        ExclusiveClaim& operator=(ExclusiveClaim&& other) noexcept;
        ~ExclusiveClaim();

        ExclusiveOwner owner() const { return owner_; }

    private:
        friend class DeviceActionGate;
        ExclusiveClaim(DeviceActionGate& gate, ExclusiveOwner owner) : gate_(&gate), owner_(owner) {}
        void release();

        DeviceActionGate* gate_;
        ExclusiveOwner owner_;
    };

    // True, with one more lease counted, when there is no exclusive owner.
    bool acquireManualLease();
    // One lease fewer; never below 0, so a release without a lease is harmless.
    void releaseManualLease();
    // True, with `owner` recorded, when there is neither an exclusive owner (the same one included)
    // nor a manual lease.
    bool beginExclusive(ExclusiveOwner owner);
    // Clears the exclusive owner only when it is `owner`.
    void endExclusive(ExclusiveOwner owner);
    // Whether direct input on the mirror may go out: no exclusive owner. Takes no lease.
    bool allowsManualInput() const;

    // The same claims as guards: none when refused.
    std::optional<ManualLease> tryManualLease();
    std::optional<ExclusiveClaim> tryExclusive(ExclusiveOwner owner);

private:
    mutable std::mutex lock_;
    std::optional<ExclusiveOwner> exclusiveOwner_;
    std::int64_t manualLeaseCount_ = 0;
};

}  // namespace tessaray

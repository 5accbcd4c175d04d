#pragma once

#include <string>
#include <string_view>

namespace tessaray {

// Which of the applications running on one user's folders this one is. Each application and its
// engine need sockets, a ring, a session file and a frame file of their own; the first instance
// keeps the fixed names (EngineRuntimeFolder), later ones carry their number in every name, so
// that a second instance never takes over the first one's files.
//
// An instance holds its slot with an open-file lock on "tessaray_app.lock", "tessaray_app-2.lock"
// and so on in the engine's private folder, which the system releases however the process ends;
// the next application to start takes the lowest free slot again.
class InstanceSlot {
public:
    static constexpr int maxSlots = 64;

    // Makes `folder` (mode 0700) when it is missing and takes its first free slot. A slot whose
    // lock file cannot be used (a link, a file of another user) is passed over, said on standard
    // error, for the next one. When the folder cannot be used or every slot is taken, the instance
    // is the first without a lock, said on standard error: the engine then refuses the folder, or
    // the names of the one it meets.
    static InstanceSlot claim(const std::string& folder);
    ~InstanceSlot();
    InstanceSlot(InstanceSlot&& other) noexcept;
    InstanceSlot& operator=(InstanceSlot&&) = delete;
    InstanceSlot(const InstanceSlot&) = delete;

    // 1 for the first instance.
    int number() const { return number_; }
    // What the instance adds to a name: "" for the first, "-2" for the second...
    std::string suffix() const;
    // `name` with the suffix before its extension: "tessaray_hid.sock" → "tessaray_hid-2.sock".
    std::string fileName(std::string_view name) const;
    // After the first, points the engine (through the environment its engine inherits) and this
    // process's session-file reader at the instance's own files in `folder`; a path the
    // environment names already stays. The first keeps the engine's defaults.
    void applyToEnvironment() const;

private:
    InstanceSlot(int number, int fd, std::string folder) : number_(number), fd_(fd), folder_(std::move(folder)) {}

    int number_;
    int fd_;
    std::string folder_;
};

}  // namespace tessaray

#pragma once

// What the phone holds down because of input connections, and which connection put it there.
// An application that goes mid-drag or with a key down never sends the release; when its
// connection ends, the engine lets go of what that connection still holds. The newest press of a
// thing owns it: a finger that a newer connection moved, or a key it pressed again, is that
// connection's to release. A release from anyone lets the thing go.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hid_socket.h"

namespace tessaray_engine {

class HeldInput {
 public:
  using Owner = const void*;

  // What one connection left down: the finger at its last point, keys as they were pressed,
  // button names.
  struct Left {
    std::optional<hid_frame::Touch> finger;
    std::vector<hid_frame::Key> keys;
    std::vector<std::string> buttons;
    bool empty() const { return !finger && keys.empty() && buttons.empty(); }
    // "finger, key u:4, button home", for the log.
    std::string describe() const;
    friend bool operator==(const Left&, const Left&) = default;
  };

  // A frame that owner's worker hands to the phone. Picture refresh and music-safe hold nothing.
  void note(Owner owner, const hid_frame::Frame& frame);
  // What owner still holds; it is forgotten, as the releases are about to go out.
  Left take(Owner owner);

  // The engine's key token: "u:" and the usage, else the character, else "u:0".
  static std::string keyToken(const hid_frame::Key& key);

 private:
  struct Finger {
    Owner owner;
    hid_frame::Touch at;
  };
  struct HeldKey {
    Owner owner;
    hid_frame::Key pressed;
  };
  std::optional<Finger> finger_;
  std::map<std::string, HeldKey> keys_;
  std::map<std::string, Owner> buttons_;
};

}  // namespace tessaray_engine

/*
 * Keeps a ledger of what is down on the phone, with the owner of each entry. note updates it from
 * every frame, and take removes one owner's entries and returns them as the releases to send.
 * Nothing is sent from here, so the caller must deliver what take hands over.
 */
#include "held_input.h"

#include <type_traits>
#include <variant>

#include "text_format.h"

namespace tessaray_engine {

// The usage wins over the character: usage 4 with "a" gives "u:4", and usage 0 with "a" gives "a".
// A release must yield the same token as its press to find the entry.
std::string HeldInput::keyToken(const hid_frame::Key& key) {
  if (key.usage != 0) return "u:" + integerText(key.usage);
  if (!key.character.empty()) return key.character;
  return "u:0";
}

void HeldInput::note(Owner owner, const hid_frame::Frame& frame) {
  std::visit(
      [&](const auto& input) {
        using Input = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<Input, hid_frame::Touch>) {
          if (input.contact) {
            // Replaces the former owner too, so the older connection's take no longer lifts this
            // finger.
            finger_ = Finger{owner, input};
          } else {
            finger_.reset();
          }
        } else if constexpr (std::is_same_v<Input, hid_frame::Key>) {
          if (input.down) {
            keys_.insert_or_assign(keyToken(input), HeldKey{owner, input});
          } else {
            keys_.erase(keyToken(input));
          }
        } else if constexpr (std::is_same_v<Input, hid_frame::KeyboardReset>) {
          // Clears the keys of all owners, not just the sender's.
          keys_.clear();
        } else if constexpr (std::is_same_v<Input, hid_frame::Button>) {
          if (input.press) {
            buttons_.insert_or_assign(input.name, owner);
          } else {
            buttons_.erase(input.name);
          }
        }
      },
      frame);
}

HeldInput::Left HeldInput::take(Owner owner) {
  Left left;
  if (finger_ && finger_->owner == owner) {
    // The same point with contact false, which makes it a release where the finger last was.
    left.finger = hid_frame::Touch{false, finger_->at.x, finger_->at.y};
    finger_.reset();
  }
  for (auto held = keys_.begin(); held != keys_.end();) {
    if (held->second.owner != owner) {
      ++held;
      continue;
    }
    // Copied before the entry is erased; usage, character and the rest stay as pressed, and only
    // down changes.
    hid_frame::Key release = held->second.pressed;
    release.down = false;
    left.keys.push_back(std::move(release));
    // erase returns the next entry, so the loop must not advance again after it.
    held = keys_.erase(held);
  }
  for (auto held = buttons_.begin(); held != buttons_.end();) {
    if (held->second != owner) {
      ++held;
      continue;
    }
    left.buttons.push_back(held->first);
    held = buttons_.erase(held);
  }
  return left;
}

std::string HeldInput::Left::describe() const {
  std::string text;
  const auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (finger) add("finger");
  for (const hid_frame::Key& key : keys) add("key " + keyToken(key));
  for (const std::string& button : buttons) add("button " + button);
  return text;
}

}  // namespace tessaray_engine

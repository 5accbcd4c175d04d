/*
 * Holds the faults a test has asked for and hands them out as the stream runs. apply() arms a
 * fault by name, the query methods report it or use it up, and clear() disarms everything. Drops,
 * reorders and short datagrams are counts spent packet by packet, a stall is a deadline that
 * passes by itself, and the header extras and the screen size stay until replaced or cleared. One
 * mutex guards all of this state.
 */
#include "StreamFaults.h"

#include <array>
#include <string_view>

#include "ControlError.h"
#include "FaultArguments.h"
#include "PhoneModel.h"

namespace phonesim {
namespace {

// These must match the names that apply() compares against: one missing here is not claimed by
// handles(), and one missing there ends in its "unknown fault" error.
constexpr std::array<std::string_view, 8> names = {"rtpDrop",      "rtpReorder", "rtpShort",
                                                    "rtpCsrc",      "rtpExtension", "videoStall",
                                                    "videoSize",    "ignorePictureLoss"};
constexpr std::int64_t maxStallMs = 600'000;
// Must stay at 255 or below, because apply() narrows the word count to eight bits.
constexpr std::int64_t maxExtensionWords = 64;

std::string_view shortKindName(StreamFaults::ShortKind kind) {
  switch (kind) {
    case StreamFaults::ShortKind::csrc: return "csrc";
    case StreamFaults::ShortKind::extension: return "extension";
    // Also takes ShortKind::none, which shortKind() never returns, so an armed fault always has a
    // real kind.
    default: return "header";
  }
}

StreamFaults::ShortKind shortKind(const Json& request) {
  auto it = request.find("kind");
  if (it == request.end()) return StreamFaults::ShortKind::header;
  if (it->is_string()) {
    const auto& kind = it->get_ref<const std::string&>();
    if (kind == "header") return StreamFaults::ShortKind::header;
    if (kind == "csrc") return StreamFaults::ShortKind::csrc;
    if (kind == "extension") return StreamFaults::ShortKind::extension;
  }
  // Reached both for an unknown word and for a "kind" that is not a string; an absent one has
  // already become header.
  throw ControlError("\"kind\" must be header, csrc or extension");
}

int side(const Json& request, const char* key) {
  const auto value = faultWholeNumber(request, key, PhoneModel::maxSide);
  // The upper limit went into the call above, and the lower one is tested here with a message of
  // its own.
  if (value < PhoneModel::minSide) {
    throw ControlError(std::string("\"") + key + "\" must be at least " +
                       std::to_string(PhoneModel::minSide));
  }
  return static_cast<int>(value);
}

}  // namespace

// Answers false instead of throwing when "name" is absent or not a string.
bool StreamFaults::handles(const Json& request) {
  auto it = request.find("name");
  if (it == request.end() || !it->is_string()) return false;
  for (std::string_view name : names)
    if (name == it->get_ref<const std::string&>()) return true;
  return false;
}

// Expects a request that handles() accepted, so "name" is a string. Arming a fault again replaces
// its count and does not add to it.
void StreamFaults::apply(const Json& request) {
  const std::string& name = faultArgument(request, "name").get_ref<const std::string&>();
  // Every argument is read before anything changes.
  if (name == "rtpDrop") {
    const auto count = faultCount(request).value_or(1);
    const auto after = request.contains("after") ? faultWholeNumber(request, "after", 1'000'000'000) : 0;
    std::lock_guard lock(mutex_);
    drops_ = count;
    dropAfter_ = static_cast<std::uint64_t>(after);
  } else if (name == "rtpReorder") {
    const auto count = faultCount(request).value_or(1);
    std::lock_guard lock(mutex_);
    reorders_ = count;
  } else if (name == "rtpShort") {
    const auto count = faultCount(request).value_or(1);
    const ShortKind kind = shortKind(request);
    std::lock_guard lock(mutex_);
    shorts_ = count;
    shortKind_ = kind;
  } else if (name == "rtpCsrc") {
    const auto csrcs = faultWholeNumber(request, "csrcs", 15);
    std::lock_guard lock(mutex_);
    extras_.csrcCount = static_cast<std::uint8_t>(csrcs);
  } else if (name == "rtpExtension") {
    const auto words = faultWholeNumber(request, "words", maxExtensionWords);
    std::lock_guard lock(mutex_);
    // A separate flag, because an extension of zero words is still an extension: "words": 0 turns
    // it on.
    extras_.extension = true;
    extras_.extensionWords = static_cast<std::uint8_t>(words);
  } else if (name == "videoStall") {
    const auto ms = faultWholeNumber(request, "ms", maxStallMs);
    std::lock_guard lock(mutex_);
    stallUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  } else if (name == "videoSize") {
    const int width = side(request, "width");
    const int height = side(request, "height");
    std::lock_guard lock(mutex_);
    size_ = std::pair{width, height};
  } else if (name == "ignorePictureLoss") {
    // No default of 1 here, unlike the other counts: an absent count is stored as such and means
    // until cleared.
    const auto count = faultCount(request);
    std::lock_guard lock(mutex_);
    ignorePictureLoss_ = count;
  } else {
    throw ControlError("unknown fault " + dumpJson(request["name"]));
  }
}

void StreamFaults::clear() {
  std::lock_guard lock(mutex_);
  dropAfter_ = drops_ = reorders_ = shorts_ = 0;
  shortKind_ = ShortKind::header;
  extras_ = RtpHeaderExtras{};
  stallUntil_.reset();
  size_.reset();
  ignorePictureLoss_.reset();
}

// Reports what is left, not what was asked for: counts shrink as packets use them up, and spent
// faults or a finished stall are left out.
Json StreamFaults::describe() const {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  if (drops_ > 0) out["rtpDrop"] = {{"count", drops_}, {"after", dropAfter_}};
  if (reorders_ > 0) out["rtpReorder"] = reorders_;
  if (shorts_ > 0) out["rtpShort"] = {{"count", shorts_}, {"kind", shortKindName(shortKind_)}};
  if (extras_.csrcCount > 0) out["rtpCsrc"] = extras_.csrcCount;
  if (extras_.extension) out["rtpExtension"] = extras_.extensionWords;
  const auto now = std::chrono::steady_clock::now();
  if (stallUntil_ && *stallUntil_ > now) {
    // Rounded up so that a stall with 0.4 ms to go reads 1 and not 0.
    out["videoStall"] =
        std::chrono::ceil<std::chrono::milliseconds>(*stallUntil_ - now).count();
  }
  if (size_) out["videoSize"] = {{"width", size_->first}, {"height", size_->second}};
  if (ignorePictureLoss_ && (!*ignorePictureLoss_ || **ignorePictureLoss_ > 0)) {
    out["ignorePictureLoss"] = *ignorePictureLoss_ ? Json(**ignorePictureLoss_) : Json("untilCleared");
  }
  return out;
}

// Call once per packet, in sending order, since each call spends counts. With a drop count of 1
// and "after" 2, the first two calls let their packets through, the third drops its packet and
// later ones pass.
StreamFaults::PacketFate StreamFaults::nextPacket() {
  std::lock_guard lock(mutex_);
  PacketFate fate;
  if (shorts_ > 0) {
    --shorts_;
    fate.shortBefore = shortKind_;
  }
  if (drops_ > 0) {
    if (dropAfter_ > 0) {
      --dropAfter_;
    } else {
      --drops_;
      fate.drop = true;
      // Leaves before the reorder step, so a dropped packet does not use up a reorder. A short
      // datagram chosen above still goes out in its place.
      return fate;
    }
  }
  if (reorders_ > 0) {
    --reorders_;
    fate.reorder = true;
  }
  return fate;
}

RtpHeaderExtras StreamFaults::headerExtras() const {
  std::lock_guard lock(mutex_);
  return extras_;
}

bool StreamFaults::stalled(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return stallUntil_ && now < *stallUntil_;
}

std::optional<std::pair<int, int>> StreamFaults::screenSize() const {
  std::lock_guard lock(mutex_);
  return size_;
}

// The outer optional says whether the fault is set, the inner one whether it is counted. A count
// of 2 gives true twice and then false, while an empty inner value gives true until clear().
bool StreamFaults::takeIgnoredPictureLoss() {
  std::lock_guard lock(mutex_);
  if (!ignorePictureLoss_) return false;
  auto& remaining = *ignorePictureLoss_;
  if (!remaining) return true;
  if (*remaining == 0) return false;
  --*remaining;
  return true;
}

}  // namespace phonesim

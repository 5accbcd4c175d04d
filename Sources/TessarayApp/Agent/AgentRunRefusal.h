#pragma once

#include <optional>
#include <string_view>

namespace tessaray {

// Why a run may not start while a workflow holds the phone: a workflow and the agent never drive
// it at once. Playback is named before recording. The agent panel and the local API give the
// same words.
std::optional<std::string_view> agentRunRefusal(bool workflowPlaying, bool workflowRecording);

}  // namespace tessaray

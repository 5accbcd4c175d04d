/*
 * Picks the refusal text from two flags, as a view of a string literal that never dangles; nullopt
 * lets the run start.
 */
#include "TessarayApp/Agent/AgentRunRefusal.h"

namespace tessaray {

std::optional<std::string_view> agentRunRefusal(bool workflowPlaying, bool workflowRecording) {
    if (workflowPlaying) return "Stop workflow playback before starting an AI run.";
    if (workflowRecording) return "Stop workflow recording before starting an AI run.";
    return std::nullopt;
}

}  // namespace tessaray

/*
 * Turns each kind of integration error into a fixed sentence once, at construction, so what() can
 * later hand out a pointer without allocating.
 */
#include "TessarayApp/Agent/AgentIntegrationError.h"

namespace tessaray {

namespace {

std::string describe(AgentIntegrationError::Kind kind) {
    switch (kind) {
        case AgentIntegrationError::Kind::notConnected: return "Connect and unlock the development iPhone first.";
        case AgentIntegrationError::Kind::noLiveFrame: return "No live iPhone frame is available yet.";
        case AgentIntegrationError::Kind::staleCapture:
            return "The live iPhone capture is stale; wait for the phone’s screen capture to recover.";
        case AgentIntegrationError::Kind::deviceBusy: return "Another device action batch is already in progress.";
    }
    // Reached only by a value outside the enumerators, which gets an empty text.
    return {};
}

}  // namespace

AgentIntegrationError::AgentIntegrationError(Kind kind) : kind_(kind), description_(describe(kind)) {}

}  // namespace tessaray

/*
 * Turns each error kind into its fixed English sentence once, at construction, so the text can
 * later be handed out by reference.
 */
#include "TessarayApp/Agent/PhoneAgentCoordinatorError.h"

namespace tessaray {

namespace {

std::string describe(PhoneAgentCoordinatorError::Kind kind) {
    switch (kind) {
        case PhoneAgentCoordinatorError::Kind::alreadyRunning: return "A phone agent run is already active";
        case PhoneAgentCoordinatorError::Kind::invalidGoal: return "The agent goal must not be empty";
        case PhoneAgentCoordinatorError::Kind::runNotFound: return "The requested agent run is no longer available";
    }
    // Reached only by a value outside the enumerators; the description is then empty.
    return {};
}

}  // namespace

PhoneAgentCoordinatorError::PhoneAgentCoordinatorError(Kind kind) : kind_(kind), description_(describe(kind)) {}

}  // namespace tessaray

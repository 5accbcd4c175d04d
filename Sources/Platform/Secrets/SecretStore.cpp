#include "SecretStore.h"

#include <utility>

namespace tessaray {

SecretStoreError::SecretStoreError(int code, std::string message) : code_(code), message_(std::move(message)) {}

}  // namespace tessaray

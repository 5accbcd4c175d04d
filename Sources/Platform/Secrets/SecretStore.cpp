/*
 * Builds the error that secret stores throw; the constructor without a kind delegates with
 * Kind::failed.
 */
#include "SecretStore.h"

#include <utility>

namespace tessaray {

SecretStoreError::SecretStoreError(Kind kind, int code, std::string message)
    : kind_(kind), code_(code), message_(std::move(message)) {}

SecretStoreError::SecretStoreError(int code, std::string message) : SecretStoreError(Kind::failed, code, std::move(message)) {}

}  // namespace tessaray

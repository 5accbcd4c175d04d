#pragma once

#include <string>

namespace tessaray {

// The picture served where no live frame exists: 720 × 1280 of one near-black blue-grey, made once
// on first use from any thread. Empty when it could not be encoded; that is not retried.
namespace LocalAPIStandbyJPEG {
const std::string& data();
}

}  // namespace tessaray

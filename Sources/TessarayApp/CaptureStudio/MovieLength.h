#pragma once

#include <filesystem>
#include <optional>

namespace tessaray {

// How long a movie file plays, in seconds, from its first picture to the end of its last one, as
// libavformat reads its video packets back; none when it cannot be read or holds no picture.
std::optional<double> movieSeconds(const std::filesystem::path& file);

}  // namespace tessaray

#pragma once

#include <string>

namespace tessaray {

// The studio page: one self-contained HTML file (StudioPage.html), built into the program.
namespace StudioPage {
const std::string& html();
}

}  // namespace tessaray

#pragma once

// The short text of a failure in a log line or a reply: its message trimmed, or the name of its
// type when the message is empty, cut to a number of characters.

#include <cstddef>
#include <exception>
#include <string>

namespace tessaray_engine {

std::string failureDetail(const std::exception_ptr& failure, std::size_t limit);

}  // namespace tessaray_engine

#pragma once

// The application that started the engine. An engine whose application has gone (a crash, a
// kill) would hold the phone's connections, and whatever its input left pressed, with nobody to
// use them until the next launch reclaims it; it ends itself in order instead.
//
// The watch is a pidfd of the parent, which the kernel makes readable when that process ends.
// A thread-bound PR_SET_PDEATHSIG would fire when the application's launching thread ends, not
// the application.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tessaray_engine {

// Returns once the process parent has ended, at once when it is no longer our parent. Throws
// std::system_error when it cannot be watched. Cancellable.
asio::awaitable<void> parentEnded(pid_t parent);

}  // namespace tessaray_engine

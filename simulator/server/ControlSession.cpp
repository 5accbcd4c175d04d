/*
 * Serves one control client: reads a line, has the simulator carry out the JSON request in it,
 * writes the reply as a line and only then reads on. Bad JSON and refused requests get an error
 * reply and the connection goes on; a failed read or write ends the loop and closes the socket.
 */
#include "ControlSession.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "ControlError.h"
#include "Json.h"
#include "Simulator.h"

namespace phonesim {

void ControlSession::start() {
  asio::co_spawn(socket_.get_executor(), run(shared_from_this()), asio::detached);
}

void ControlSession::close() {
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<void> ControlSession::run([[maybe_unused]] std::shared_ptr<ControlSession> self) {
  // The line and its terminator; a longer line ends the read with an error.
  asio::streambuf input(maxLine + 1);
  try {
    for (;;) {
      const std::size_t length =
          co_await asio::async_read_until(socket_, input, '\n', asio::use_awaitable);
      // length counts the newline, which is left out of the line: for "{}" and a newline it is 3,
      // and two characters are copied.
      std::string line(asio::buffers_begin(input.data()),
                       asio::buffers_begin(input.data()) + static_cast<std::ptrdiff_t>(length - 1));
      // Only this line is removed, since one read may already have brought in part of the next.
      input.consume(length);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;

      bool quit = false;
      Json reply;
      // With exceptions turned off, bad text gives a discarded value instead of ending the
      // connection.
      Json request = Json::parse(line, nullptr, false);
      if (request.is_discarded() || !request.is_object()) {
        reply = {{"ok", false}, {"error", "a request is one JSON object on one line"}};
      } else {
        try {
          reply = simulator_.control(request, quit);
        } catch (const ControlError& error) {
          reply = {{"ok", false}, {"error", error.what()}};
        }
      }
      const std::string out = dumpJson(reply) + "\n";
      co_await asio::async_write(socket_, asio::buffer(out), asio::use_awaitable);
      // Acted on after the write, so the client has its reply before the simulator stops.
      if (quit) {
        simulator_.stop();
        break;
      }
    }
  } catch (const std::exception&) {
    // Closed, or a line beyond the limit.
  }
  close();
}

}  // namespace phonesim

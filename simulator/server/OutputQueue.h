#pragma once

#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "OutputBudget.h"

namespace phonesim {

// The output of one connection that its client has not read yet: messages written in order,
// within a bound of the connection's own and the simulator's total. io_context thread only.
//
// The bytes wait in blocks of blockBytes rather than one allocation per message: freed, a block
// is whole pages that go back to the system, where many small messages would leave pages that
// the allocator's other small blocks (the event log's, say) keep resident.
class OutputQueue {
 public:
  using Socket = asio::local::stream_protocol::socket;
  // Called when a write fails (with its error) and when everything queued has been written (no
  // error).
  using Listener = std::function<void(std::error_code)>;
  static constexpr std::size_t maxUnreadBytes = 1024 * 1024;
  static constexpr std::size_t blockBytes = 64 * 1024;

  // socket and budget outlive the queue.
  OutputQueue(Socket& socket, OutputBudget& budget, Listener listener);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues message and starts writing it; owner (what holds the queue and the socket) is kept
  // alive until the write completes. False, queuing nothing, when the message would take this
  // connection past maxUnreadBytes or all connections past the budget.
  bool push(std::string_view message, std::shared_ptr<void> owner);
  // Nothing queued and nothing being written.
  bool idle() const { return bytes_ == 0; }
  std::size_t unreadBytes() const { return bytes_; }
  // Frees what waits; a write under way keeps its bytes until it completes (closing the socket
  // ends it).
  void clear();

 private:
  struct Block {
    std::unique_ptr<char[]> bytes{new char[blockBytes]};
    std::size_t size = 0;
  };
  void writeNext(std::shared_ptr<void> owner);
  void release(std::size_t bytes);

  Socket& socket_;
  OutputBudget& budget_;
  Listener listener_;
  std::deque<Block> blocks_;
  std::size_t written_ = 0;   // of the front block
  std::size_t inFlight_ = 0;  // bytes of the front block being written, after written_
  std::size_t bytes_ = 0;     // queued and not yet written, in flight included
};

}  // namespace phonesim

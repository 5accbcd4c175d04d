/*
 * Copies messages into blocks and writes them to the socket one block at a time. push() starts a
 * write only when none is running, and each completion starts the next until the queue is empty,
 * so writes never overlap. bytes_ and the shared budget move together.
 */
#include "OutputQueue.h"

#include <algorithm>
#include <asio/write.hpp>
#include <cstring>

namespace phonesim {

OutputQueue::OutputQueue(Socket& socket, OutputBudget& budget, Listener listener)
    : socket_(socket), budget_(budget), listener_(std::move(listener)) {}

// Returns what is still counted, or the shared budget would stay short for the other connections.
OutputQueue::~OutputQueue() { budget_.release(bytes_); }

bool OutputQueue::push(std::string_view message, std::shared_ptr<void> owner) {
  if (message.empty()) return true;
  // The connection's own bound is tested first, so a message that fails it reserves nothing from
  // the budget.
  if (message.size() > maxUnreadBytes - bytes_ || !budget_.reserve(message.size())) return false;
  bytes_ += message.size();
  // Appending behind a write under way is safe: the write covers the bytes it started with.
  while (!message.empty()) {
    if (blocks_.empty() || blocks_.back().size == blockBytes) blocks_.emplace_back();
    Block& block = blocks_.back();
    const std::size_t n = std::min(message.size(), blockBytes - block.size);
    std::memcpy(block.bytes.get() + block.size, message.data(), n);
    block.size += n;
    message.remove_prefix(n);
  }
  if (inFlight_ == 0) writeNext(std::move(owner));
  return true;
}

void OutputQueue::writeNext(std::shared_ptr<void> owner) {
  const Block& front = blocks_.front();
  inFlight_ = front.size - written_;
  asio::async_write(socket_, asio::buffer(front.bytes.get() + written_, inFlight_),
                    [this, owner = std::move(owner)](std::error_code error, std::size_t n) mutable {
                      inFlight_ = 0;
                      written_ += n;
                      release(n);
                      // The block may have grown meanwhile: if 100 bytes were written and 50
                      // appended, it stays and the next write sends those 50.
                      if (written_ == blocks_.front().size) {
                        blocks_.pop_front();
                        written_ = 0;
                      }
                      if (error) {
                        listener_(error);
                      } else if (!blocks_.empty()) {
                        writeNext(std::move(owner));
                      } else {
                        listener_({});
                      }
                    });
}

void OutputQueue::release(std::size_t bytes) {
  bytes_ -= bytes;
  budget_.release(bytes);
}

void OutputQueue::clear() {
  if (inFlight_ == 0) {
    blocks_.clear();
    written_ = 0;
    release(bytes_);
    return;
  }
  blocks_.resize(1);
  // Cuts the block to end where the write under way ends, so its completion finds the block
  // finished and drops it.
  blocks_.front().size = written_ + inFlight_;
  release(bytes_ - inFlight_);
}

}  // namespace phonesim

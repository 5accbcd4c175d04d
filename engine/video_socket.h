#pragma once

// The engine's end of RAKO/3: the video socket, the one current client with its credits and
// frames in flight, the shared-memory ring, the copy of decoded frames into free slots on the
// decoder's thread and their announcement, and the copy and display windows of the status.
//
// Locks: _send_lock (current client, generation bound for it, every send) is taken before
// _lock (credits, frames in flight, ring, generation, counters), never the other way round.
// The pixel copy runs outside both: its slot is held by the frame's in-flight entry.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rako_shm.h"

namespace tessaray_engine {

// RAKO/3 messages as they travel (little-endian, packed).
inline constexpr std::uint8_t rakoHelloKind = 1;
inline constexpr std::uint8_t rakoBindKind = 17;
inline constexpr std::uint8_t rakoFrameKind = 32;
inline constexpr std::uint8_t rakoAckKind = 48;
// The client's word on the engine's video, 13 bytes like an ACK: kind, then a 32-bit word (1:
// the client shows a picture of its own and the video may rest, 0: it wants the video again),
// then 8 bytes of 0.
inline constexpr std::uint8_t rakoRestKind = 49;
inline constexpr std::size_t rakoHelloBytes = 9;
inline constexpr std::size_t rakoFrameBytes = 15;
inline constexpr std::size_t rakoAckBytes = 13;
// Video connections open at once: one client is served, the others only wait to take over.
inline constexpr std::size_t rakoConnectionBound = 8;

struct RakoHello {
  std::array<std::uint8_t, 4> magic{};
  std::uint16_t version = 0;
  std::uint16_t features = 0;
};
RakoHello parseHello(std::span<const std::uint8_t, rakoHelloBytes> bytes);

struct RakoAck {
  std::uint8_t kind = 0;
  std::uint32_t seq = 0;
  std::uint64_t displayedNs = 0;
};
RakoAck parseAck(std::span<const std::uint8_t, rakoAckBytes> bytes);

std::vector<std::uint8_t> bindMessage(const ShmRing& ring);
std::array<std::uint8_t, rakoFrameBytes> frameMessage(std::uint32_t seq, std::uint16_t slot, std::uint64_t producedNs);

// Latency samples in milliseconds (the newest 512) under a mutex of its own; adding never
// allocates.
class SampleWindow {
 public:
  static constexpr std::size_t capacity = 512;
  SampleWindow();
  void add(double milliseconds);
  // {"p50_ms", "p95_ms", "samples"}: p50 at n / 2 and p95 at floor(n × 0.95) of the sorted
  // samples (the last one at most), rounded to 3 decimals; 0.0 for all three while empty.
  nlohmann::ordered_json snapshot() const;

 private:
  mutable std::mutex lock_;
  std::vector<double> samples_;
  std::size_t next_ = 0;
};

struct VideoPublisherConfig {
  std::string socketPath;
  std::string shmPath;
  int credits = 2;
  int slots = 4;
  // A connection that has not greeted within this time is closed: it would hold a descriptor.
  std::chrono::milliseconds helloTimeout{5000};
  // Runs on the event loop when a client attaches. A phone whose screen stands still sends no
  // picture, and the frames decoded before the client came were not its: the engine asks the
  // phone for a key picture, so that the new client has the screen at once.
  std::function<void()> onAttached = {};
  // Runs on the event loop when the current client lets the video rest (true) or wants it again
  // (false); a client that rested and leaves, or is replaced, wants it again.
  std::function<void(bool resting)> onResting = {};
};

class VideoSocketPublisher {
 public:
  VideoSocketPublisher(asio::any_io_executor executor, VideoPublisherConfig config);
  ~VideoSocketPublisher();
  VideoSocketPublisher(const VideoSocketPublisher&) = delete;
  VideoSocketPublisher& operator=(const VideoSocketPublisher&) = delete;

  // Removes a file left at the socket path, listens (the file is 0600 from the start) and
  // accepts clients on the event loop. Throws std::system_error when it cannot listen.
  void start();
  // Closes the listener and every connection, waits for their tasks, removes the socket file
  // if it is still ours, and closes the ring (its file removed). Call it only after the
  // decoder's thread has stopped.
  asio::awaitable<void> stop();

  void set_paused(bool paused);
  bool paused() const;

  // Decoder thread.
  bool begin_frame();
  void abort_frame();
  // True when the frame went into a slot (announced unless the client left meanwhile); false
  // when there was no ring or no free slot, and then the credit is back.
  bool commit_frame(const std::uint8_t* base, int width, int height, std::size_t bytes_per_row);
  // Without a client (and not paused) the decoded pictures are kept, the newest in the ring,
  // so that a client that attaches gets it with its BIND at once rather than after the phone's
  // next picture. keep_frame copies one into a free slot without announcing it.
  bool keeps_frames() const;
  void keep_frame(const std::uint8_t* base, int width, int height, std::size_t bytes_per_row);
  // Publishes or, without a client, keeps the picture.
  void push_bgra(const std::uint8_t* bgra, int width, int height);

  // The "native" object of the status route.
  nlohmann::ordered_json metrics() const;

  const std::string& socketPath() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaray_engine

#pragma once

// The far side of a connection under test, scripted with blocking calls on a thread of its own.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tessaray_engine::device_services::testing {

class PeerSocket {
 public:
  explicit PeerSocket(int fd);
  ~PeerSocket();
  PeerSocket(PeerSocket&& other) noexcept;
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // Throw std::runtime_error on end of input or an error; reads wait at most 10 s.
  std::string read(std::size_t bytes);
  void write(const std::string& bytes);
  bool atEnd();  // waits for input: true when it is the other side's close
  void close();

  // Service frames: a 4-byte big-endian length and the JSON text.
  nlohmann::json readFrame();
  void writeFrame(const nlohmann::json& message);
  void writeRawFrame(std::uint32_t length, const std::string& body);

 private:
  int fd_;
};

// A listening Unix socket in a fresh temporary folder, removed with it.
class PeerListener {
 public:
  PeerListener();
  ~PeerListener();
  const std::string& path() const { return path_; }
  PeerSocket accept();

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace tessaray_engine::device_services::testing

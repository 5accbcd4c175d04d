/*
 * Plays the other end of a connection with plain blocking socket calls, so a test script can read
 * as a list of steps. Reads wait for data through poll with a time limit, and failures come out as
 * exceptions. The JSON frame calls sit on top of read and write, and writeRawFrame lets a script
 * send frames that break the format. PeerListener hands out such sockets for clients that connect
 * by path.
 */
#include "scripted_peer.h"

#include "test_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tessaray_engine::device_services::testing {

namespace {

void waitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  // Poll gives 0 after 10 s and -1 on an error, and both throw, so a silent client cannot hang the
  // script. A hang-up counts as readable; the recv that follows sees it.
  if (::poll(&entry, 1, 10000) != 1) throw std::runtime_error("peer: nothing to read");
}

}  // namespace

PeerSocket::PeerSocket(int fd) : fd_(fd) {}

PeerSocket::~PeerSocket() { close(); }

// The moved-from socket keeps -1, so its destructor closes nothing.
PeerSocket::PeerSocket(PeerSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

void PeerSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string PeerSocket::read(std::size_t bytes) {
  std::string data(bytes, '\0');
  std::size_t done = 0;
  while (done < bytes) {
    waitReadable(fd_);
    const ssize_t got = ::recv(fd_, data.data() + done, bytes - done, 0);
    if (got <= 0) throw std::runtime_error("peer: input ended");
    done += static_cast<std::size_t>(got);
  }
  return data;
}

void PeerSocket::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of ending the
    // process with SIGPIPE.
    const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("peer: write failed");
    done += static_cast<std::size_t>(sent);
  }
}

bool PeerSocket::atEnd() {
  waitReadable(fd_);
  char byte = 0;
  // Peeking leaves the byte in place, so a false answer does not eat into the next frame.
  const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK);
  // A side that closes with our bytes still unread resets the connection instead.
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

nlohmann::json PeerSocket::readFrame() {
  const std::string header = read(4);
  std::uint32_t length = 0;
  // Where char is signed, a byte of 0x80 or more would be sign-extended without the cast and spoil
  // the upper bits. 00 00 01 02 gives 258.
  for (char c : header) length = (length << 8) | static_cast<unsigned char>(c);
  return nlohmann::json::parse(read(length));
}

void PeerSocket::writeFrame(const nlohmann::json& message) {
  const std::string body = message.dump();
  writeRawFrame(static_cast<std::uint32_t>(body.size()), body);
}

void PeerSocket::writeRawFrame(std::uint32_t length, const std::string& body) {
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
  write(frame + body);
}

PeerListener::PeerListener() {
  folder_ = makeTestFolder();
  path_ = folder_ + "/socket";
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
    throw std::runtime_error("peer: cannot listen");
  }
}

PeerListener::~PeerListener() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

PeerSocket PeerListener::accept() {
  waitReadable(fd_);
  const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) throw std::runtime_error("peer: accept failed");
  return PeerSocket(connection);
}

}  // namespace tessaray_engine::device_services::testing

/*
 * Reads the desktop's clipboard as text over an X connection without blocking the executor.
 * readText connects when there is no connection yet: openSocket reaches the display, handshake
 * lets libxcb set it up on a thread, and connect then makes a window and looks up the atoms.
 * convert asks the clipboard's owner to write the text into a property of that window and fetches
 * it. One deadline covers the whole read, and the connection is kept for the next one unless a
 * step leaves it in doubt.
 */
#include "DesktopClipboard.h"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <QString>

#include <X11/Xauth.h>

namespace phonesim {

namespace {

// libxcb allocates replies and events with malloc, so they have to go back through free, not
// delete.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

constexpr std::string_view propertyName = "PHONESIM_PASTE";
// The address families of X authority entries besides the local one.
constexpr unsigned short familyInternet = 0;
// These two are the family numbers of the X protocol, under which XauGetBestAuthByAddr looks up an
// entry.
constexpr unsigned short familyInternet6 = 6;

}  // namespace

DesktopClipboard::DesktopClipboard(asio::any_io_executor executor, std::string display)
    : executor_(std::move(executor)), display_(std::move(display)) {}

DesktopClipboard::~DesktopClipboard() {
  // The handshake thread writes to this object's members, so it has to be joined before they go
  // away.
  if (xcb_connection_t* unused = stopHandshake()) xcb_disconnect(unused);
  disconnect();
}

// Can be called at any time, also when nothing is connected. Clearing connection_ is what makes
// the next readText connect again.
void DesktopClipboard::disconnect() {
  if (descriptor_) {
    // The socket belongs to the X connection, which closes it.
    descriptor_->release();
    descriptor_.reset();
  }
  if (connection_) xcb_disconnect(connection_);
  connection_ = nullptr;
  window_ = 0;
}

asio::awaitable<DesktopClipboard::Read> DesktopClipboard::readText() {
  Read result;
  if (display_.empty()) {
    result.error = "no clipboard: no X display was given";
    co_return result;
  }
  // Two reads at once would take each other's events from the one connection, so a second caller
  // is turned away rather than queued.
  if (busy_) {
    result.error = "another paste is reading the clipboard";
    co_return result;
  }
  busy_ = true;
  // A fixed point in time and not a duration per step, so a slow connect leaves less time for the
  // clipboard's owner.
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  std::string error;
  // Steps report by text: an empty string is success, anything else is the message for the caller.
  if (!connection_) error = co_await connect(deadline);
  std::string text;
  if (error.empty()) error = co_await convert(deadline, text);
  busy_ = false;
  if (!error.empty()) {
    result.error = error;
    co_return result;
  }
  // Going through QString replaces malformed UTF-8 with U+FFFD. That character takes three bytes,
  // so the cleaned text can be longer than what was read.
  const QByteArray clean = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8();
  result.text = std::string(clean.constData(), static_cast<std::size_t>(clean.size()));
  co_return result;
}

// Returns a connected descriptor that the caller must close, or -1. error is filled in beforehand
// and means something only with -1.
asio::awaitable<int> DesktopClipboard::openSocket(const std::string& host, int number, Deadline deadline,
                                                  std::string& error) {
  using namespace asio::experimental::awaitable_operators;
  error = "cannot open the X display " + display_;
  asio::steady_timer timer(executor_, deadline);
  try {
    if (host.empty() || host == "unix") {
      // Where an X server listens on this machine: the abstract name first, then the file.
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
      // A leading zero byte marks a Linux abstract socket name, which has no file behind it. The
      // string is built from a count and a character because a literal would end at the zero.
      for (const std::string& name : {std::string(1, '\0') + path, path}) {
        asio::local::stream_protocol::socket socket(executor_);
        try {
          const auto first = co_await (socket.async_connect(name, asio::use_awaitable) ||
                                       timer.async_wait(asio::use_awaitable));
          // Index 0 is the connect; the other one means that the deadline came first.
          if (first.index() != 0) co_return -1;
          // Released so that the socket object does not close the descriptor on its way out.
          co_return socket.release();
        } catch (const std::system_error&) {
          // Not listening there: the next place.
        }
      }
      co_return -1;
    }
    asio::ip::tcp::resolver resolver(executor_);
    // X displays listen on TCP port 6000 plus their number, so display 2 is on port 6002.
    const auto resolved = co_await (resolver.async_resolve(host, std::to_string(6000 + number), asio::use_awaitable) ||
                                    timer.async_wait(asio::use_awaitable));
    if (resolved.index() != 0) co_return -1;
    asio::ip::tcp::socket socket(executor_);
    const auto connected = co_await (asio::async_connect(socket, std::get<0>(resolved), asio::use_awaitable) ||
                                     timer.async_wait(asio::use_awaitable));
    if (connected.index() != 0) co_return -1;
    // Kept for connect, which picks the authority entry by the address actually reached, as a host
    // name may resolve to several.
    tcpPeer_ = socket.remote_endpoint().address();
    co_return socket.release();
  } catch (const std::system_error&) {
    co_return -1;
  }
}

// Returns an empty string once connection_, descriptor_, window_ and atoms_ are all ready for
// convert. The early failures leave connection_ null; a failure among the atoms calls disconnect.
asio::awaitable<std::string> DesktopClipboard::connect(Deadline deadline) {
  char* parsedHost = nullptr;
  int number = 0;
  int screenNumber = 0;
  if (!xcb_parse_display(display_.c_str(), &parsedHost, &number, &screenNumber)) {
    co_return "cannot open the X display " + display_;
  }
  // Copied so that the parser's string can be freed at once. A display such as ":0" has no host
  // part and takes the local way in openSocket.
  const std::string host = parsedHost ? parsedHost : "";
  std::free(parsedHost);
  // Cleared so that an earlier TCP connection's address cannot choose the cookie for a local one.
  tcpPeer_.reset();
  std::string error;
  const int socket = co_await openSocket(host, number, deadline, error);
  if (socket < 0) co_return error;
  // The descriptor is a bare number here with no owner, so giving up has to close it.
  if (std::chrono::steady_clock::now() >= deadline) {
    ::close(socket);
    co_return "the X display " + display_ + " did not answer";
  }

  // The display's cookie, found as libxcb finds it: a local or loopback connection by this
  // machine's name, any other by the server's address.
  char hostName[256] = {};
  ::gethostname(hostName, sizeof hostName - 1);
  std::string address = hostName;
  unsigned short family = FamilyLocal;
  if (tcpPeer_ && !tcpPeer_->is_loopback()) {
    if (tcpPeer_->is_v4()) {
      // The lookup wants the raw address bytes, 4 for IPv4 and 16 for IPv6, not the printed form.
      const auto bytes = tcpPeer_->to_v4().to_bytes();
      address.assign(bytes.begin(), bytes.end());
      family = familyInternet;
    } else {
      const auto bytes = tcpPeer_->to_v6().to_bytes();
      address.assign(bytes.begin(), bytes.end());
      family = familyInternet6;
    }
  }
  const std::string displayNumber = std::to_string(number);
  char cookieName[] = "MIT-MAGIC-COOKIE-1";
  char* names[] = {cookieName};
  // The length leaves out the terminating zero, which makes it 18.
  int nameLengths[] = {static_cast<int>(sizeof cookieName - 1)};
  const std::unique_ptr<Xauth, void (*)(Xauth*)> cookie(
      XauGetBestAuthByAddr(family, static_cast<unsigned short>(address.size()), address.data(),
                           static_cast<unsigned short>(displayNumber.size()), displayNumber.data(), 1, names,
                           nameLengths),
      [](Xauth* entry) {
        if (entry) XauDisposeAuth(entry);
      });
  // Only pointers into cookie are stored, so cookie must stay alive until the handshake has
  // finished with them.
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = cookie->name_length;
    auth.name = cookie->name;
    auth.datalen = cookie->data_length;
    auth.data = cookie->data;
  }
  // Without a cookie, null is passed and the display is asked without authorization. From here on,
  // handshake is responsible for closing the socket.
  connection_ = co_await handshake(socket, cookie ? &auth : nullptr, deadline);
  if (!connection_) co_return "the X display " + display_ + " did not answer";

  descriptor_.emplace(executor_, xcb_get_file_descriptor(connection_));
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // Stops at the last screen when the display string names one beyond it: with a single screen,
  // rem is 1 and the first screen is kept.
  for (int i = 0; i < screenNumber && screens.rem > 1; ++i) xcb_screen_next(&screens);
  window_ = xcb_generate_id(connection_);
  // An input-only window that is never mapped: the requestor the clipboard's owner answers. Its
  // property changes carry the server's time, which stamps each request.
  const std::uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screens.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
  // Sends the request and returns only its sequence number. All the names go out before any reply
  // is awaited, which costs about one round trip in place of one for each.
  const auto intern = [&](std::string_view name) {
    return xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()).sequence;
  };
  std::vector<unsigned int> requests = {intern("CLIPBOARD"), intern("UTF8_STRING"), intern("INCR")};
  // Runs parallel to requests: the reply at position i is stored through the pointer at position
  // i, so both lists must grow in the same order.
  std::vector<std::uint32_t*> atoms = {&atoms_.clipboard, &atoms_.utf8String, &atoms_.incr};
  for (std::size_t i = 0; i < propertyCount; ++i) {
    requests.push_back(intern(std::string(propertyName) + "_" + std::to_string(i)));
    atoms.push_back(&atoms_.properties[i]);
  }
  xcb_flush(connection_);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    void* raw = co_await reply(requests[i], deadline);
    const Reply<xcb_intern_atom_reply_t> atom(static_cast<xcb_intern_atom_reply_t*>(raw));
    if (!atom) {
      // Some atoms may still be unset, and a connection left in place would be used by the next
      // read as if it were complete.
      disconnect();
      co_return "the X display " + display_ + " did not answer";
    }
    *atoms[i] = atom->atom;
  }
  co_return std::string();
}

// xcb_connect_to_fd blocks until the display has answered, so it runs on a thread while this
// coroutine keeps checking. Takes over the socket, and returns a working connection or null.
asio::awaitable<xcb_connection_t*> DesktopClipboard::handshake(int socket, xcb_auth_info_t* auth, Deadline deadline) {
  // One left by a read whose coroutine was dropped mid-way.
  if (xcb_connection_t* unused = stopHandshake()) xcb_disconnect(unused);
  // libxcb owns (and closes) a copy of the socket; ours stays open until the thread has ended, so
  // shutting it down always reaches this socket and no other that took its number.
  const int theirs = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (theirs < 0) {
    ::close(socket);
    co_return nullptr;
  }
  // Set before the thread starts, so no lock is needed yet.
  handshakeSocket_ = socket;
  handshakeDone_ = false;
  handshakeResult_ = nullptr;
  handshakeThread_ = std::thread([this, theirs, auth] {
    xcb_connection_t* connection = xcb_connect_to_fd(theirs, auth);
    // Taken only after the blocking call, or the coroutine's check below would block along with
    // it.
    const std::lock_guard lock(handshakeLock_);
    handshakeResult_ = connection;
    handshakeDone_ = true;
  });
  asio::steady_timer timer(executor_);
  for (;;) {
    {
      const std::lock_guard lock(handshakeLock_);
      if (handshakeDone_) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The thread reports only through handshakeDone_, so the flag is looked at every 2 ms without
    // holding up the executor.
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return stopHandshake();
}

// Ends the thread if there is one and hands its connection to the caller, who must disconnect it.
// Returns null when no handshake was started or the connection is in error, so calling it again
// does no harm.
xcb_connection_t* DesktopClipboard::stopHandshake() {
  if (!handshakeThread_.joinable()) return nullptr;
  {
    // A display that accepted and never answers leaves the thread reading: the shut-down socket
    // ends that read at once.
    const std::lock_guard lock(handshakeLock_);
    // Both descriptors refer to the same socket, so a shutdown also reaches libxcb's copy. After a
    // finished handshake that would break the connection about to be returned; closing ours does
    // not.
    if (!handshakeDone_) ::shutdown(handshakeSocket_, SHUT_RDWR);
  }
  handshakeThread_.join();
  ::close(handshakeSocket_);
  handshakeSocket_ = -1;
  // Read without the lock, as the joined thread can no longer write it.
  xcb_connection_t* connection = handshakeResult_;
  handshakeResult_ = nullptr;
  // libxcb reports a failed connect as an object in an error state, which still has to be
  // disconnected to be freed.
  if (connection && xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    connection = nullptr;
  }
  return connection;
}

// Returns 0 when the connection failed or the deadline passed, which convert treats as no answer.
asio::awaitable<std::uint32_t> DesktopClipboard::serverTime(std::uint32_t property, Deadline deadline) {
  // An empty append changes nothing but still reports the change, with the server's time.
  xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, property, atoms_.utf8String, 8, 0, nullptr);
  xcb_flush(connection_);
  for (;;) {
    // Whatever came before this change is an answer to an earlier request: dropped.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
      const Reply<xcb_generic_event_t> event(raw);
      if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
      // Deleting the property in convert can raise an event for the same window and atom; the
      // state tells it apart from the append.
      if (notify->window == window_ && notify->atom == property && notify->state == XCB_PROPERTY_NEW_VALUE) {
        co_return notify->time;
      }
    }
    if (xcb_connection_has_error(connection_)) co_return 0;
    if (!co_await readable(deadline)) co_return 0;
  }
}

// Returns an empty string with the text filled in, or the message to show. Failures that could
// leave an answer still on its way disconnect first; an answered request that merely held no
// usable text keeps the connection.
asio::awaitable<std::string> DesktopClipboard::convert(Deadline deadline, std::string& text) {
  // A property of this request's own, emptied first: an owner's late write for an earlier
  // request lands in another one.
  const std::uint32_t property = atoms_.properties[requests_++ % propertyCount];
  // Also clears away whatever an earlier request left there, so that the text read later is not
  // appended to or mistaken for old content.
  xcb_delete_property(connection_, window_, property);
  const std::uint32_t time = co_await serverTime(property, deadline);
  if (time == 0) {
    disconnect();
    co_return "the X display " + display_ + " did not answer";
  }
  // The owner repeats this time in its answer, which is how the loop below knows the answer
  // belongs to this request.
  xcb_convert_selection(connection_, window_, atoms_.clipboard, atoms_.utf8String, property, time);
  xcb_flush(connection_);
  bool converted = false;
  for (bool answered = false; !answered;) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
      const Reply<xcb_generic_event_t> event(raw);
      // The top bit marks events that another client sent, as a clipboard owner's answer is: it
      // arrives as 159, and the mask leaves 31, XCB_SELECTION_NOTIFY.
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
      // An answer names the request's own time and property (none: no owner, or no text).
      if (notify->requestor != window_ || notify->selection != atoms_.clipboard || notify->time != time ||
          (notify->property != property && notify->property != XCB_ATOM_NONE)) {
        continue;
      }
      answered = true;
      // An answer without a property is a refusal, so the wait ends but there is nothing to fetch.
      converted = notify->property == property;
      break;
    }
    if (answered) break;
    // Checked only after the queue is empty, so an answer that came in before the connection broke
    // still counts.
    if (xcb_connection_has_error(connection_)) {
      disconnect();
      co_return "the X display " + display_ + " went away";
    }
    const bool ready = co_await readable(deadline);
    if (!ready) {
      // A late answer must not be taken for the next read's: start afresh.
      disconnect();
      co_return "the clipboard's owner did not answer in time";
    }
  }
  if (!converted) co_return "the clipboard holds no text";
  // Counted in units of four bytes, with one more than the limit needs: for 65536 bytes it asks
  // for 16385 units, so a text slightly too long comes back with a length over the limit.
  const std::uint32_t words = maxTextBytes / 4 + 1;
  // The 1 asks for the property to be deleted after reading, which the X server does only when no
  // bytes are left over.
  const unsigned int request =
      xcb_get_property(connection_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words).sequence;
  xcb_flush(connection_);
  void* raw = co_await reply(request, deadline);
  const Reply<xcb_get_property_reply_t> answer(static_cast<xcb_get_property_reply_t*>(raw));
  if (!answer) {
    disconnect();
    co_return "the clipboard's text could not be read";
  }
  const int length = xcb_get_property_value_length(answer.get());
  // INCR as the type means that the property holds no text yet, only the notice that it would
  // follow in pieces.
  if (answer->type == atoms_.incr || answer->bytes_after > 0 || length < 0 ||
      static_cast<std::size_t>(length) > maxTextBytes) {
    // An owner that sends in increments waits for the property's deletion, which was asked.
    co_return "the clipboard's text is longer than 64 KiB";
  }
  // Text comes in units of 8 bits; 16 or 32 would be lists of numbers, and 0 means that the
  // property does not exist.
  if (answer->format != 8) co_return "the clipboard holds no text";
  text.assign(static_cast<const char*>(xcb_get_property_value(answer.get())), static_cast<std::size_t>(length));
  co_return std::string();
}

// Waits for the reply with this sequence number, which the caller must free. Null stands for an X
// error, a broken connection or a passed deadline alike.
asio::awaitable<void*> DesktopClipboard::reply(unsigned int sequence, Deadline deadline) {
  for (;;) {
    void* answer = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Polled before waiting, because an earlier read may already have brought the reply into
    // libxcb's queue, where the socket would not show it as readable. A true result with answer
    // still null means that the server sent an error.
    if (xcb_poll_for_reply(connection_, sequence, &answer, &error)) {
      std::free(error);
      co_return answer;
    }
    if (xcb_connection_has_error(connection_)) co_return nullptr;
    const bool ready = co_await readable(deadline);
    if (!ready) co_return nullptr;
  }
}

// True means only that bytes have arrived, perhaps part of a message or something unrelated, so
// callers poll libxcb again in a loop.
asio::awaitable<bool> DesktopClipboard::readable(Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Once the deadline has passed no wait is begun, so the callers' loops end even if the socket
  // stays readable.
  if (std::chrono::steady_clock::now() >= deadline) co_return false;
  asio::steady_timer timer(executor_, deadline);
  auto first = co_await (descriptor_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace phonesim

#include "DesktopClipboard.h"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <QString>

namespace phonesim {

namespace {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

constexpr std::string_view propertyName = "PHONESIM_PASTE";

}  // namespace

DesktopClipboard::DesktopClipboard(asio::any_io_executor executor, std::string display)
    : executor_(std::move(executor)), display_(std::move(display)) {}

DesktopClipboard::~DesktopClipboard() { disconnect(); }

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
  if (busy_) {
    result.error = "another paste is reading the clipboard";
    co_return result;
  }
  busy_ = true;
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  std::string error;
  if (!connection_) error = co_await connect(deadline);
  std::string text;
  if (error.empty()) error = co_await convert(deadline, text);
  busy_ = false;
  if (!error.empty()) {
    result.error = error;
    co_return result;
  }
  const QByteArray clean = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8();
  result.text = std::string(clean.constData(), static_cast<std::size_t>(clean.size()));
  co_return result;
}

asio::awaitable<std::string> DesktopClipboard::connect(Deadline deadline) {
  int screenNumber = 0;
  connection_ = xcb_connect(display_.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection_)) {
    disconnect();
    co_return "cannot open the X display " + display_;
  }
  descriptor_.emplace(executor_, xcb_get_file_descriptor(connection_));
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenNumber && screens.rem > 1; ++i) xcb_screen_next(&screens);
  window_ = xcb_generate_id(connection_);
  // An input-only window that is never mapped: the requestor the clipboard's owner answers.
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screens.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const auto intern = [&](std::string_view name) {
    return xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()).sequence;
  };
  const unsigned int requests[] = {intern("CLIPBOARD"), intern("UTF8_STRING"), intern("INCR"), intern(propertyName)};
  std::uint32_t* const atoms[] = {&atoms_.clipboard, &atoms_.utf8String, &atoms_.incr, &atoms_.property};
  xcb_flush(connection_);
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    void* raw = co_await reply(requests[i], deadline);
    const Reply<xcb_intern_atom_reply_t> atom(static_cast<xcb_intern_atom_reply_t*>(raw));
    if (!atom) {
      disconnect();
      co_return "the X display " + display_ + " did not answer";
    }
    *atoms[i] = atom->atom;
  }
  co_return std::string();
}

asio::awaitable<std::string> DesktopClipboard::convert(Deadline deadline, std::string& text) {
  xcb_convert_selection(connection_, window_, atoms_.clipboard, atoms_.utf8String, atoms_.property,
                        XCB_CURRENT_TIME);
  xcb_flush(connection_);
  bool converted = false;
  for (bool answered = false; !answered;) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
      const Reply<xcb_generic_event_t> event(raw);
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
      if (notify->requestor != window_ || notify->selection != atoms_.clipboard) continue;
      answered = true;
      // No owner, or an owner without text, answers with no property.
      converted = notify->property == atoms_.property;
      break;
    }
    if (answered) break;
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
  const std::uint32_t words = maxTextBytes / 4 + 1;
  const unsigned int request =
      xcb_get_property(connection_, 1, window_, atoms_.property, XCB_GET_PROPERTY_TYPE_ANY, 0, words).sequence;
  xcb_flush(connection_);
  void* raw = co_await reply(request, deadline);
  const Reply<xcb_get_property_reply_t> property(static_cast<xcb_get_property_reply_t*>(raw));
  if (!property) {
    disconnect();
    co_return "the clipboard's text could not be read";
  }
  const int length = xcb_get_property_value_length(property.get());
  if (property->type == atoms_.incr || property->bytes_after > 0 || length < 0 ||
      static_cast<std::size_t>(length) > maxTextBytes) {
    // An owner that sends in increments waits for the property's deletion, which was asked.
    co_return "the clipboard's text is longer than 64 KiB";
  }
  if (property->format != 8) co_return "the clipboard holds no text";
  text.assign(static_cast<const char*>(xcb_get_property_value(property.get())), static_cast<std::size_t>(length));
  co_return std::string();
}

asio::awaitable<void*> DesktopClipboard::reply(unsigned int sequence, Deadline deadline) {
  for (;;) {
    void* answer = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, sequence, &answer, &error)) {
      std::free(error);
      co_return answer;
    }
    if (xcb_connection_has_error(connection_)) co_return nullptr;
    const bool ready = co_await readable(deadline);
    if (!ready) co_return nullptr;
  }
}

asio::awaitable<bool> DesktopClipboard::readable(Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (std::chrono::steady_clock::now() >= deadline) co_return false;
  asio::steady_timer timer(executor_, deadline);
  auto first = co_await (descriptor_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace phonesim

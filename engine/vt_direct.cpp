/*
 * Moves decoded pictures into the publisher along one of two roads. On the direct road the stream
 * calls directEmit for each picture, which asks for a credit, locks the pixel buffer, hands its
 * memory over and unlocks it. The fallback wraps the stream's broadcast callback and forwards
 * bytes that are already in memory.
 */
#include "vt_direct.h"

#include <string>

#include "engine_log.h"

namespace tessaray_engine {

void directEmit(StreamServer& stream, VideoSocketPublisher& publisher, device_services::PixelBuffer& buffer) {
  // A true result has to be settled once on every path below, by commit_frame or abort_frame. A
  // commit that returns false has already given the credit back, so only a throw needs the abort.
  const bool announced = publisher.begin_frame();
  // Without a client the picture is only kept, for the client that comes.
  if (!announced && !publisher.keeps_frames()) return;
  if (buffer.lockBaseAddress(true) != 0) {
    if (announced) publisher.abort_frame();
    return;
  }
  const int width = buffer.width();
  const int height = buffer.height();
  const std::size_t bytesPerRow = buffer.bytesPerRow();
  const std::uint8_t* base = buffer.baseAddress();
  bool committed = false;
  if (!announced) {
    if (base != nullptr && width > 0 && height > 0) publisher.keep_frame(base, width, height, bytesPerRow);
  } else if (base == nullptr || width <= 0 || height <= 0) {
    publisher.abort_frame();
  } else {
    try {
      committed = publisher.commit_frame(base, width, height, bytesPerRow);
    } catch (const std::exception& error) {
      publisher.abort_frame();
      engine_log::debug(std::string("RAKO/3 direct emit failed: ") + error.what());
    }
  }
  buffer.unlockBaseAddress();
  if (committed) stream.noteFrame(width, height);
}

bool apply_direct_frames(StreamServer& stream, VideoSocketPublisher& publisher) {
  if (stream.directEmitInstalled()) return true;
  stream.setFrameEmitter(
      [&stream, &publisher](device_services::PixelBuffer& buffer) { directEmit(stream, publisher, buffer); });
  stream.markDirectEmitInstalled();
  engine_log::info("RAKO/3 direct decode enabled (decoded frame → shared memory, single copy)");
  return true;
}

void install_frame_hook_fallback(StreamServer& stream, VideoSocketPublisher& publisher) {
  // The current callback is taken out first so that the new closure can own it and still call it
  // ahead of the push.
  StreamServer::FrameBroadcast replaced = stream.replaceFrameBroadcast({});
  stream.replaceFrameBroadcast([&stream, &publisher, replaced = std::move(replaced)](
                                   const std::vector<std::uint8_t>& bgra, int width, int height) {
    if (replaced) replaced(bgra, width, height);
    const int frameWidth = stream.frameWidth();
    const int frameHeight = stream.frameHeight();
    if (publisher.paused() || frameWidth <= 0 || frameHeight <= 0) return;
    // Four bytes per pixel without row padding: 100 × 50 needs 20,000 bytes, and a shorter buffer
    // is dropped rather than read past its end.
    if (static_cast<std::size_t>(frameWidth) * 4 * static_cast<std::size_t>(frameHeight) > bgra.size()) return;
    publisher.push_bgra(bgra.data(), frameWidth, frameHeight);
  });
}

}  // namespace tessaray_engine

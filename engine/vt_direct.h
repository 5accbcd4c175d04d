#pragma once

// The decoder's pictures into the video publisher's ring. The direct road replaces the stream
// server's per-frame emit step, so each picture is copied once, straight from the decoder's
// buffer into a slot, and not at all while the application holds no credit. The fallback road
// hooks the stream server's frame broadcast and pushes the bytes it already copied.

#include "stream_server.h"
#include "video_socket.h"

namespace tessaray_engine {

// True when the direct road is in place (installing twice leaves one). The stream server and
// the publisher outlive every decoder built from then on.
bool apply_direct_frames(StreamServer& stream, VideoSocketPublisher& publisher);

// The emit step of the direct road, for one picture.
void directEmit(StreamServer& stream, VideoSocketPublisher& publisher, device_services::PixelBuffer& buffer);

// The fallback road: after the broadcast it replaced, unless paused, push the bytes at the
// stream server's frame size.
void install_frame_hook_fallback(StreamServer& stream, VideoSocketPublisher& publisher);

}  // namespace tessaray_engine

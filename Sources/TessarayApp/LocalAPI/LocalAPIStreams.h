#pragma once

#include "LocalAPIFrameFanout.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tessaray {

class Executor;
class SerialQueue;
class LocalAPIConnection;
class LocalAPIViewerCommandsQueue;
class WorkerPool;

// The live streams on the server's connections: the MJPEG reply and the WebSocket viewers (the
// handshake, a push loop of H.264 packets or JPEG frames, and a read loop of commands feeding the
// viewer's own command queue). Each connection's loops share nothing but the connection, their
// subscription and that queue; they end when the connection closes, taking the subscription with
// them, so encoding stops as soon as the last client has gone.
class LocalAPIStreams {
public:
    struct Dependencies {
        std::shared_ptr<LocalAPIFrameFanout> frames;
        // Runs the push loops.
        std::shared_ptr<WorkerPool> pushPool;
        // Where the first frame of a JPEG viewer is fetched.
        Executor* mainExecutor = nullptr;
        // On the main executor: the current frame as JPEG at most that wide, or the standby JPEG.
        std::function<std::string(std::int64_t maxWidth)> firstJPEG;
        // A new viewer's command queue; called on the connection's strand.
        std::function<std::shared_ptr<LocalAPIViewerCommandsQueue>()> openViewerCommands;
        // Where the viewers' commands are read as JSON, one viewer's in order; a queue of the
        // streams' own when none.
        std::shared_ptr<Executor> commandReading;
    };

    // What a viewer's send queue may hold before H.264 packets are dropped until the next key
    // frame (JPEG viewers have one frame in flight, and the newest frames wait in their channel).
    static constexpr std::size_t maxQueuedH264Bytes = 1024 * 1024;
    // What one viewer may have sent and not yet had read as commands, each message counted with
    // what it costs to keep beyond its payload (so empty ones count too): from there on, no more of
    // its frames are cut and its connection is not read (so it holds beyond by at most one
    // message), until half of it has been read.
    static constexpr std::size_t maxUnreadCommandBytes = 1024 * 1024;
    // The widest first frame of a JPEG viewer.
    static constexpr std::int64_t firstJPEGWidth = 540;

    explicit LocalAPIStreams(Dependencies dependencies);
    // Reads no viewer's commands from here on when they were read on its own queue.
    ~LocalAPIStreams();
    LocalAPIStreams(const LocalAPIStreams&) = delete;
    LocalAPIStreams& operator=(const LocalAPIStreams&) = delete;

    // Starts the MJPEG reply on a connection that is streaming already.
    void respondMJPEG(const std::shared_ptr<LocalAPIConnection>& connection);
    // The handshake and the loops. False after a refusal (400, the connection reads requests
    // again); true once the connection belongs to the viewer.
    bool handleWebSocketUpgrade(const std::string& header, const std::shared_ptr<LocalAPIConnection>& connection);

    // The MJPEG reply's header lines; "Connection: close" for a last reply (a HEAD's).
    static std::string mjpegHeader(bool keepAlive = true);
    // Delimiter, content type, length and the empty line before a JPEG of that size; "\r\n"
    // follows the JPEG.
    static std::string mjpegPartHead(std::size_t jpegSize);

private:
    Dependencies dependencies_;
    // The streams' own queue for reading commands, when none was given; shared with the viewers,
    // which may outlive it.
    std::shared_ptr<SerialQueue> ownCommandReading_;
};

}  // namespace tessaray

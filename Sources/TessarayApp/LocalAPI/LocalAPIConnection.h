#pragma once

#include "LocalAPIRequest.h"
#include "Support/Clock.h"
#include "Support/StreamSocket.h"

#include <asio.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// 60 s; TESSARAY_API_IDLE_MS, a whole number of milliseconds from 1 to 60000, shortens it for
// tests of the running program that cannot wait a minute for a peer to be judged gone.
Nanoseconds localAPIIdleLimit();

// One accepted TCP connection of the local API: the bounded request reader and the ordered write
// queue. Everything runs on the connection's strand; send() and the reply calls may come from any
// thread. Requests on one connection are answered in order: the next buffered request is taken
// up only once the reply to the previous one has been written. A request with Transfer-Encoding
// (411 without a Content-Length, else 501), or one that LocalAPIRequest::isMalformed (400), is
// refused and the connection closes, since its body could not be framed as the peer meant. A
// request whose peer has already ended its sending side when the request is taken up is not run:
// the peer is gone. Replies go out without waiting to be gathered with later bytes (TCP_NODELAY),
// so requests sent together do not each wait for the peer's delayed acknowledgement.
class LocalAPIConnection : public std::enable_shared_from_this<LocalAPIConnection> {
public:
    struct Limits {
        std::size_t maxHeader = 64 * 1024;  // request line and header lines
        std::size_t maxBody = 1024 * 1024;
        // The longest the peer may take to send a whole request or to take a whole reply, and on
        // a stream, to take anything of what waits for it.
        Nanoseconds idle = localAPIIdleLimit();
        // The longest a new connection may take to send its first request line: a connection
        // that sends nothing holds its place this long, not the whole idle limit.
        Nanoseconds firstRequestLine = std::min<Nanoseconds>(std::chrono::seconds(10), localAPIIdleLimit());
        // Sets a stream socket's bounds on what waits for the peer; tests hand in one that refuses
        // them, as some kernels do.
        bool (*boundStream)(int fd, Nanoseconds idle, std::size_t maxUnsent) = judgeByWhatThePeerTakes;
    };

    // A complete request: its header block (empty when it was not UTF-8) and its body.
    using Dispatch = std::function<void(const std::shared_ptr<LocalAPIConnection>& connection, std::string header,
                                        std::string body)>;

    LocalAPIConnection(std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket, Limits limits);
    ~LocalAPIConnection();

    // Where complete requests go; set before start().
    void setDispatch(Dispatch dispatch) { dispatch_ = std::move(dispatch); }
    // Runs on the strand each time a reply has gone and the connection waits for its next
    // request; set before start().
    void setOnAwaitingRequest(std::function<void()> hook) { onAwaitingRequest_ = std::move(hook); }
    // Looks at one request's lines as they arrive, the request line first and the empty line that
    // ends the block last (each without its CR LF): the bytes of a last reply once the lines so far
    // settle that the request is refused, else none. A new one is made for each request; set
    // before start().
    using LineCheck = std::function<std::optional<std::string>(std::string_view line)>;
    void setLineChecks(std::function<LineCheck()> makeLineCheck) { makeLineCheck_ = std::move(makeLineCheck); }
    void start();

    // The peer's address ("127.0.0.1", "::1", ...; an IPv4 peer of a dual-stack listener as
    // IPv4), empty when it could not be read.
    const std::string& peerAddress() const { return peerAddress_; }

    // Goes on reading while the request being answered runs, so that a client that went is
    // noticed: the token is stopped when the peer's stream ends (a killed client's socket sends
    // a plain FIN, so a peer that only ended its sending side counts as gone too), when the peer
    // resets the connection, or when the connection closes (a write failed). A reply still given
    // goes out, and then the connection closes. Bytes that arrive meanwhile wait for their turn,
    // up to the request bounds.
    std::stop_token watchHangUp();

    // The reply to the request being answered; the next request is read once it has gone.
    void reply(std::string bytes);
    // A last reply, after which the connection closes: nothing queued after it goes out. A
    // stream may end with one too (a WebSocket's Close).
    void replyAndClose(std::string bytes);
    // The connection belongs to a stream now: what the peer sends is discarded, and its end
    // closes the connection. The peer must take what is written: at most maxUnsentStreamBytes
    // wait in the kernel beyond what the stream's own queue holds, and bytes left untaken for the
    // idle time-out close the connection, however little the stream sends.
    void beginStream();
    // The same, with what the peer sends (bytes already read after the request first) handed to
    // `onBytes` on the connection's strand. It answers whether to read on: false stops reading
    // the peer (whose sending TCP then holds back) until resumeStreamReading().
    void beginStream(std::function<bool(std::string_view bytes)> onBytes);
    // Reading stopped by `onBytes` goes on: `onBytes` is first handed no bytes, to take up what it
    // left, and answers again. Any thread.
    void resumeStreamReading();
    static constexpr std::size_t maxUnsentStreamBytes = 128 * 1024;
    // Bytes for a stream that owns the connection, in order.
    void send(std::string bytes);
    // One write of `head`, the shared `payload` and `tail`, queued behind what is already queued;
    // `written` runs on the strand once it has gone. It is dropped unrun when the connection
    // closes first.
    void send(std::string head, std::shared_ptr<const std::string> payload, std::string tail,
              std::function<void()> written);
    // Runs `hook` once when the connection closes: on the closing thread, or at once when it is
    // closed already.
    void whenClosed(std::function<void()> hook);
    // Replaces what runs once when the connection closes (the server's count of it). Before
    // start(), or on the connection's strand: from the dispatch of a request.
    void setOnClose(std::function<void()> onClose);
    void close();
    // What a stream's own loop calls when it ends: close(), but a last reply already queued (a
    // WebSocket's Close) goes out first and then closes the connection itself.
    void endStream();
    bool isOpen() const { return open_.load(); }
    // Bytes of the peer wait in the socket, not yet read. On the server queue.
    bool hasUnreadBytes();

private:
    enum class State { reading, answering, streaming };

    void readMore();
    // Hands bytes read on a stream (or none, on a resume) to its reader, and reads on unless it
    // stops the reading.
    void streamBytes(std::string_view bytes);
    void refuseAndClose(int status, const char* error);
    void refuse(const LocalAPIRequest::LineRefusal& refusal);
    // Looks at the bytes not yet searched of the header block; its length once its empty line
    // has come, none while it has not (or once refused).
    std::optional<std::size_t> scanHeaderLines();
    // Judges the whole header block of `end` bytes once it has come: false once refused.
    bool takeHeader(std::size_t end);
    // Whether the peer has ended its sending side, or reset the connection, with nothing unread
    // after what was read.
    bool peerHasEnded();
    void takeRequests();
    struct Pending;
    void enqueue(std::string bytes, std::function<void()> written);
    void enqueue(Pending pending);
    void writeNext();
    void armDeadline();
    void armDeadline(Nanoseconds limit);
    void cancelDeadline();
    void closeOnStrand();
    // Where the socket refused its bounds: every quarter of the idle limit, a look at what the
    // peer has taken (what the socket accepted less what waits unacknowledged, SIOCOUTQ); bytes
    // waiting with nothing taken for the idle limit close the connection.
    void watchWhatThePeerTakes();

    // Declared first, so that the socket and timer go before their context.
    std::shared_ptr<asio::io_context> context_;
    asio::ip::tcp::socket socket_;
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer deadline_;
    std::uint64_t deadlineGeneration_ = 0;
    // The fallback judge of a stream: its own timer, the bytes the socket accepted (of finished
    // writes, and so far of the one under way), what the peer had taken at the last look, and
    // when that last grew.
    asio::steady_timer takenCheck_;
    std::uint64_t bytesAccepted_ = 0;
    std::size_t acceptedOfWrite_ = 0;
    std::uint64_t bytesTaken_ = 0;
    std::chrono::steady_clock::time_point peerTookAt_;
    const Limits limits_;
    Dispatch dispatch_;
    std::function<void()> onAwaitingRequest_;
    std::function<void()> onClose_;
    std::string peerAddress_;
    std::atomic<bool> open_{true};
    std::mutex closeHooksLock_;
    std::vector<std::function<void()>> closeHooks_;
    std::function<bool(std::string_view)> onStreamBytes_;
    // The stream's `onBytes` stopped reading.
    bool streamReadingStopped_ = false;

    State state_ = State::reading;
    std::string buffer_;
    // Bytes of buffer_ already searched for the end of the header block, where the line being
    // read starts, and where the block ends once its empty line has come.
    std::size_t searched_ = 0;
    std::size_t lineStart_ = 0;
    std::optional<std::size_t> headerEnd_;
    std::function<LineCheck()> makeLineCheck_;
    LineCheck lineCheck_;
    // No request line has come yet: the first-request-line deadline runs.
    bool awaitingFirstLine_ = true;
    // The header block of the request being read, once it has come and passed, and its body's
    // length.
    std::string header_;
    std::size_t bodyLength_ = 0;
    std::array<char, 65536> readBuffer_{};
    bool readPending_ = false;
    // The peer's stream ended, or it reset the connection, while a request was being answered.
    bool peerEnded_ = false;
    std::stop_source hangUp_;

    struct Pending {
        std::string bytes;
        std::function<void()> written;
        std::shared_ptr<const std::string> payload;
        std::string tail;
    };
    std::deque<Pending> writes_;
    bool writing_ = false;
    // The last bytes are queued: what would follow them is dropped.
    bool lastQueued_ = false;
    // The last reply has gone and what the peer still sends is read and dropped for a moment, so
    // that the close does not reset the connection under the reply; at most this much of it.
    bool lingering_ = false;
    std::uint64_t lingered_ = 0;
    static constexpr std::uint64_t maxLingerBytes = 64 * 1024;
};

}  // namespace tessaray

#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaray::testing {

// An OpenAI-compatible chat endpoint for tests: an HTTP/1.1 server on asio, on 127.0.0.1 and a
// port the kernel picks, serving "{prefix}/chat/completions" and "{prefix}/models" (anything else
// is a 404). Connections are kept alive between replies. It records every request, plays scripted
// replies per route (first the queued ones, in order, then the scripted model for chat, then the
// route's default), and notes when a client gave up on a reply before it was complete. One thread
// runs the server; the destructor stops it.
class FakeChatEndpoint {
public:
    enum class Route { chatCompletions, models };

    struct Request {
        std::string method;
        std::string target;
        std::string path;  // the target up to "?"
        // Names lower-cased, values trimmed, in arrival order.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::optional<nlohmann::json> json;  // the body, when it is JSON
        std::size_t connection = 0;          // 1 for the first connection accepted, and so on
        std::uint64_t receivedAt = 0;        // monotonicNow() once the whole request had arrived

        std::optional<std::string> header(std::string_view lowerCaseName) const;
    };

    struct Reply {
        enum class Framing {
            contentLength,   // "Content-Length" with the body's size (or `declaredLength`)
            chunked,         // "Transfer-Encoding: chunked", 16 KiB chunks
            closeDelimited,  // no length: the body ends when the connection closes
        };
        enum class Stall {
            none,
            beforeHeaders,  // nothing is sent until release()
            afterHeaders,   // the status line and headers go out, the body waits for release()
            beforeEnd,      // the whole body goes out; its end (last chunk, or the close) waits
        };

        int status = 200;
        std::string contentType = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        Framing framing = Framing::contentLength;
        // Sent as "Content-Length" instead of the body's size; the connection closes after the
        // body (cut to this length when longer).
        std::optional<std::uint64_t> declaredLength;
        Stall stall = Stall::none;
        // Close the connection at once, without a reply.
        bool closeWithoutReply = false;
        // Interim answers (1xx) sent first, each with this header.
        std::vector<int> interimStatuses;
        std::pair<std::string, std::string> interimHeader{"Link", "</style.css>; rel=preload"};

        static Reply json(const nlohmann::json& body, int status = 200);
        static Reply text(int status, std::string body, std::string contentType = "text/plain");
        // `count` bytes of "x".
        static Reply bytes(std::size_t count, Framing framing);
        static Reply redirect(std::string location, int status = 302);
    };

    // One tool call the scripted model makes.
    struct ToolCall {
        std::string name;
        nlohmann::json arguments;
    };
    // The scripted model: from the parsed chat request to its next tool call; none answers with
    // the text "done" and no call. Called on the server's thread, with no lock held.
    using Model = std::function<std::optional<ToolCall>(const nlohmann::json& request)>;

    // Listens at once; throws std::system_error when it cannot.
    explicit FakeChatEndpoint(std::string prefix = "/v1");
    ~FakeChatEndpoint();
    FakeChatEndpoint(const FakeChatEndpoint&) = delete;
    FakeChatEndpoint& operator=(const FakeChatEndpoint&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by the prefix.
    std::string baseURL() const;

    // Builds a reply from the request it answers, as an endpoint that echoes what it got does.
    // Called on the server's thread, with no lock held.
    using Responder = std::function<Reply(const Request& request)>;

    void enqueue(Route route, Reply reply);
    void enqueue(Route route, Responder responder);
    void setDefault(Route route, Reply reply);
    void setModel(Model model);
    // Ends every stall, those that begin later too.
    void release();

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Connections open now, the most that were open at once, and how many were accepted.
    std::size_t openConnections() const;
    std::size_t maxOpenConnections() const;
    std::size_t acceptedConnections() const;

    // monotonicNow() when the client closed its connection before the reply to request `index`
    // (0-based, in arrival order) was complete; none while it has not.
    std::optional<std::uint64_t> clientAbortedAt(std::size_t index) const;
    bool waitForAbort(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // A chat-completions reply body with the assistant's text and tool calls (arguments sent as
    // JSON text, as OpenAI does), finish reason and usage.
    static nlohmann::json chatCompletion(const std::string& text, const std::vector<ToolCall>& calls = {});

private:
    struct Server;
    std::shared_ptr<Server> server_;
};

}  // namespace tessaray::testing

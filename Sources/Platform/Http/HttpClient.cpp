#include "HttpClient.h"

#include "HttpProxySettings.h"
#include "Support/NumberText.h"
#include "Support/TextTrim.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaray {

namespace {

// Header lines of one reply beyond this are refused, as an oversized body is.
constexpr std::size_t maxHeaderBytes = HttpClient::maximumHeaderBytes;
// Bodies up to this size grow as they come; larger ones reserve their limit.
constexpr std::size_t smallBodyBytes = 16 * 1024;

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isToken(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' ||
               c == '+' || c == '^' || c == '`' || c == '|' || c == '~';
    });
}

bool isSafeHeaderValue(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::exception_ptr cancellation() { return std::make_exception_ptr(CancellationError()); }

std::exception_ptr transportError(HttpTransportError::Kind kind, std::string description) {
    return std::make_exception_ptr(HttpTransportError(kind, std::move(description)));
}

std::exception_ptr timedOut() { return transportError(HttpTransportError::Kind::timedOut, "The request timed out."); }

struct URLParts {
    std::string scheme;
    std::string host;
    std::string port;
};

// The scheme, host and port that libcurl will use for `url` (it guesses a scheme that is missing).
std::optional<URLParts> partsOf(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<URLParts> parts;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        parts = URLParts{asciiLowercased(scheme), host, port};
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(handle);
    return parts;
}

// The declared body length of a "Content-Length" header line; none for another line or a value
// that is not a plain decimal number.
std::optional<std::uint64_t> declaredLength(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || asciiLowercased(trimASCIIWhitespace(line.substr(0, colon))) != "content-length")
        return std::nullopt;
    const auto value = trimASCIIWhitespace(line.substr(colon + 1));
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc::result_out_of_range) return UINT64_MAX;
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return length;
}

}  // namespace

using SteadyTime = std::chrono::steady_clock::time_point;

struct HttpClient::Transfer {
    RequestId id = 0;
    HttpRequest request;
    Completion completion;
    // libcurl does not time out a transfer that waits for a connection, so the worker keeps the
    // deadline itself.
    std::optional<SteadyTime> deadline;
    // When a byte last moved either way (or the transfer started); only with an idle time-out.
    SteadyTime lastActivity{};
    curl_off_t uploaded = 0;
    bool proxiesForPlainHttp = true;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* resolveList = nullptr;
    HttpResponse response;
    std::size_t headerBytes = 0;
    bool overLimit = false;
    bool headersOverLimit = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
        if (resolveList) curl_slist_free_all(resolveList);
    }

    bool hasIdleLimit() const { return request.idleTimeout.count() > 0; }
    SteadyTime idleDeadline() const {
        return lastActivity + std::chrono::duration_cast<SteadyTime::duration>(request.idleTimeout);
    }
    void touched() {
        if (hasIdleLimit()) lastActivity = std::chrono::steady_clock::now();
    }

    // Notices an upload that moves, so that a large body going out is not taken for silence.
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploadedNow) {
        auto& transfer = *static_cast<Transfer*>(user);
        if (uploadedNow != transfer.uploaded) {
            transfer.uploaded = uploadedNow;
            transfer.touched();
        }
        return 0;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        transfer.touched();
        if (bytes > transfer.request.maxResponseBytes - transfer.response.body.size()) {
            // Returning short makes libcurl abort the transfer and close its connection at once.
            transfer.overLimit = true;
            return 0;
        }
        // A body that outgrows a small buffer gets room for the whole limit at once: growing step by
        // step would hold the old and the new buffer together, up to one and a half times the
        // limit. Pages that are never written are never resident.
        auto& body = transfer.response.body;
        if (body.size() + bytes > body.capacity() && body.size() + bytes > smallBodyBytes)
            body.reserve(transfer.request.maxResponseBytes);
        body.append(data, bytes);
        return bytes;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        transfer.headerBytes += bytes;
        transfer.touched();
        if (transfer.headerBytes > maxHeaderBytes) {
            transfer.headersOverLimit = true;
            return 0;
        }
        const std::string_view line(data, bytes);
        if (line.starts_with("HTTP/")) {
            // A new reply begins (after an interim "100 Continue" or a proxy's CONNECT reply):
            // nothing of the previous one counts.
            transfer.response.headers.clear();
            transfer.response.body.clear();
            return bytes;
        }
        // A body declared longer than the limit is refused before any of it is read (HEAD replies
        // declare the length of a body they never send).
        if (const auto length = declaredLength(line); length && transfer.request.method != "HEAD") {
            if (*length > transfer.request.maxResponseBytes) {
                transfer.overLimit = true;
                return 0;
            }
            if (*length > 0) transfer.response.body.reserve(static_cast<std::size_t>(*length));
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            transfer.response.headers.emplace_back(std::string(trimASCIIWhitespace(line.substr(0, colon))),
                                                   std::string(trimASCIIWhitespace(line.substr(colon + 1))));
        return bytes;
    }

    // Sets the handle up; an error to finish with when the request cannot be sent.
    std::exception_ptr configure() {
        if (!isToken(request.method)) return transportError(HttpTransportError::Kind::other, "Invalid request method.");
        for (const auto& [name, value] : request.headers)
            if (!isToken(name) || !isSafeHeaderValue(value))
                return transportError(HttpTransportError::Kind::other, "Invalid request header.");

        easy = curl_easy_init();
        if (!easy) return transportError(HttpTransportError::Kind::other, "The request could not be created.");
        curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        // Both set on every handle, "" included: libcurl reads the proxy variables with getenv only
        // for an option left unset.
        const auto parts = partsOf(request.url);
        const auto proxy = HttpProxySettings::current();
        const bool direct =
            !parts || isLoopbackHost(parts->host) || (!proxiesForPlainHttp && parts->scheme == "http");
        curl_easy_setopt(easy, CURLOPT_PROXY, direct ? "" : proxy.proxyFor(parts->scheme).c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.noProxy.c_str());
        // "localhost." would otherwise be looked up in DNS, which may answer anything.
        if (parts && !parts->port.empty()) {
            for (const char* name : {"localhost", "localhost."}) {
                const std::string entry = std::string(name) + ":" + parts->port + ":127.0.0.1,[::1]";
                resolveList = curl_slist_append(resolveList, entry.c_str());
            }
            curl_easy_setopt(easy, CURLOPT_RESOLVE, resolveList);
        }
        if (hasIdleLimit()) {
            lastActivity = std::chrono::steady_clock::now();
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
            curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
            curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        }

        const bool isPost = request.method == "POST";
        const bool sendsBody = request.body.has_value() || isPost;
        if (request.method == "GET" && !request.body) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD" && !request.body) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (!isPost) {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (sendsBody) {
            if (!request.body) request.body.emplace();
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        }

        bool hasContentType = false;
        for (const auto& [name, value] : request.headers) {
            if (asciiLowercased(name) == "content-type") hasContentType = true;
            // "Name;" is how libcurl is told to send a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            headerList = curl_slist_append(headerList, line.c_str());
        }
        if (sendsBody) {
            // An empty value removes the header that libcurl would otherwise add.
            headerList = curl_slist_append(headerList, "Expect:");
            if (!hasContentType) headerList = curl_slist_append(headerList, "Content-Type:");
        }
        if (headerList) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
        return nullptr;
    }

    std::exception_ptr outcome(CURLcode code) {
        if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            response.status = status;
            return nullptr;
        }
        using Kind = HttpTransportError::Kind;
        if (headersOverLimit)
            return transportError(Kind::headersTooLarge,
                                  "The response headers exceed the limit of " + decimalText(maxHeaderBytes) + " bytes.");
        if (overLimit)
            return transportError(Kind::responseTooLarge,
                                  "The response exceeds the limit of " + decimalText(request.maxResponseBytes) + " bytes.");
        switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return timedOut();
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return transportError(Kind::cannotFindHost, "A server with the specified hostname could not be found.");
        case CURLE_COULDNT_CONNECT: return transportError(Kind::cannotConnectToHost, "Could not connect to the server.");
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return transportError(Kind::networkConnectionLost, "The network connection was lost.");
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return transportError(Kind::badURL, "unsupported URL");
        default: break;
        }
        return transportError(Kind::other, errorBuffer[0] ? std::string(errorBuffer) : curl_easy_strerror(code));
    }
};

// Shared by the client, its thread and the tasks of perform(), so that none of them depends on
// the client object itself.
struct HttpClient::Worker {
    std::mutex mutex;
    bool stopping = false;
    RequestId nextId = 1;
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<RequestId> cancels;
    CURLM* multi = nullptr;
    // Used by the worker thread only.
    std::unordered_map<RequestId, std::unique_ptr<Transfer>> active;
    std::set<std::pair<SteadyTime, RequestId>> deadlines;
    const Options options;

    explicit Worker(Options chosen) : options(chosen) {
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.maxConnectionsPerHost);
    }
    ~Worker() { curl_multi_cleanup(multi); }

    void wake() { curl_multi_wakeup(multi); }

    RequestId start(HttpRequest request, Completion completion) {
        auto transfer = std::make_unique<Transfer>();
        // The time-out counts from the call, so the wait for a free connection is part of it.
        const auto now = std::chrono::steady_clock::now();
        if (request.timeout.count() > 0 && request.timeout < SteadyTime::max() - now)
            transfer->deadline = now + std::chrono::duration_cast<SteadyTime::duration>(request.timeout);
        transfer->request = std::move(request);
        transfer->completion = std::move(completion);
        transfer->proxiesForPlainHttp = options.proxiesForPlainHttp;
        RequestId id;
        {
            std::lock_guard lock(mutex);
            id = nextId++;
            transfer->id = id;
            if (!stopping) incoming.push_back(std::move(transfer));
        }
        if (transfer) {
            finish(std::move(transfer), cancellation());
            return id;
        }
        wake();
        return id;
    }

    void cancel(RequestId id) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            cancels.push_back(id);
        }
        wake();
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
    }

    // The task of HttpClient::perform. It holds the worker, never the client: the client may be
    // gone before the task starts, and then the request ends with CancellationError.
    static Task<HttpResponse> perform(std::shared_ptr<Worker> worker, HttpRequest request) {
        const std::stop_token stop = co_await currentStopToken();
        if (stop.stop_requested()) throw CancellationError();
        Continuation<HttpResponse> finished;
        const RequestId id = worker->start(std::move(request), [finished](std::exception_ptr error, HttpResponse response) {
            if (error)
                finished.fail(std::move(error));
            else
                finished.resume(std::move(response));
        });
        // A stop takes the transfer down, and the wait ends when the worker has let go of it (with
        // CancellationError). A stop callback of our own beside the continuation's could be
        // unregistered by the task's unwinding before it ran, leaving the transfer, and its
        // connection, open until its time-out.
        finished.onCancel([worker, id] { worker->cancel(id); });
        co_return co_await finished;
    }

    static void finish(std::unique_ptr<Transfer> transfer, std::exception_ptr error) {
        if (!transfer->completion) return;
        auto completion = std::move(transfer->completion);
        HttpResponse response = error ? HttpResponse() : std::move(transfer->response);
        transfer.reset();
        try {
            completion(std::move(error), std::move(response));
        } catch (...) {
            // A failing completion must not take the worker down with it.
        }
    }

    void activate(std::unique_ptr<Transfer> transfer) {
        if (auto error = transfer->configure()) {
            finish(std::move(transfer), error);
            return;
        }
        if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
            finish(std::move(transfer), transportError(HttpTransportError::Kind::other, "The request could not be started."));
            return;
        }
        if (transfer->deadline) deadlines.emplace(*transfer->deadline, transfer->id);
        const auto id = transfer->id;
        active.emplace(id, std::move(transfer));
    }

    // Takes an active transfer off the multi handle and out of the worker's books.
    std::unique_ptr<Transfer> detach(RequestId id) {
        auto found = active.find(id);
        if (found == active.end()) return nullptr;
        auto transfer = std::move(found->second);
        active.erase(found);
        if (transfer->deadline) deadlines.erase({*transfer->deadline, id});
        curl_multi_remove_handle(multi, transfer->easy);
        return transfer;
    }

    void expireOverdue() {
        const auto now = std::chrono::steady_clock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now)
            finish(detach(deadlines.begin()->second), timedOut());
        // Idle limits move with every byte, so they are looked up here rather than kept sorted;
        // only a handful of transfers are ever active.
        std::vector<RequestId> silent;
        for (const auto& [id, transfer] : active)
            if (transfer->hasIdleLimit() && transfer->idleDeadline() <= now) silent.push_back(id);
        for (const auto id : silent) finish(detach(id), timedOut());
    }

    // Until the next deadline, at most a second; wake() ends the wait early for new work.
    int pollTimeoutMs() const {
        constexpr int idle = 1000;
        std::optional<SteadyTime> next;
        if (!deadlines.empty()) next = deadlines.begin()->first;
        for (const auto& [id, transfer] : active)
            if (transfer->hasIdleLimit() && (!next || transfer->idleDeadline() < *next)) next = transfer->idleDeadline();
        if (!next) return idle;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, idle));
    }

    void run() {
        pthread_setname_np(pthread_self(), "tessaray.http");
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> added;
            std::vector<RequestId> cancelled;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                added.swap(incoming);
                cancelled.swap(cancels);
            }
            for (auto& transfer : added) activate(std::move(transfer));
            for (const auto id : cancelled)
                if (auto transfer = detach(id)) finish(std::move(transfer), cancellation());

            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
                const CURLcode code = message->data.result;
                auto transfer = detach(raw->id);
                auto error = transfer->outcome(code);
                finish(std::move(transfer), error);
            }
            expireOverdue();
            curl_multi_poll(multi, nullptr, 0, pollTimeoutMs(), nullptr);
        }

        for (auto& [id, transfer] : active) {
            curl_multi_remove_handle(multi, transfer->easy);
            finish(std::move(transfer), cancellation());
        }
        active.clear();
        deadlines.clear();
        std::deque<std::unique_ptr<Transfer>> left;
        {
            std::lock_guard lock(mutex);
            left.swap(incoming);
        }
        for (auto& transfer : left) finish(std::move(transfer), cancellation());
    }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) {
    initialiseCurlOnce();
    worker_ = std::make_shared<Worker>(options);
    // The thread keeps the worker alive, so the client may even be released from a completion.
    thread_ = std::thread([worker = worker_] { worker->run(); });
}

HttpClient::~HttpClient() {
    worker_->stop();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

HttpClient::RequestId HttpClient::start(HttpRequest request, Completion completion) {
    return worker_->start(std::move(request), std::move(completion));
}

void HttpClient::cancel(RequestId id) { worker_->cancel(id); }

void HttpClient::post(HttpRequest request) { start(std::move(request), nullptr); }

Task<HttpResponse> HttpClient::perform(HttpRequest request) { return Worker::perform(worker_, std::move(request)); }

std::optional<std::string> HttpClient::resolveURL(std::string_view base, std::string_view reference) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> result;
    char* url = nullptr;
    const std::string baseText(base);
    const std::string referenceText(reference);
    if (baseText.find('\0') == std::string::npos && referenceText.find('\0') == std::string::npos &&
        curl_url_set(handle, CURLUPART_URL, baseText.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, referenceText.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &url, 0) == CURLUE_OK) {
        result = url;
        curl_free(url);
    }
    curl_url_cleanup(handle);
    return result;
}

bool HttpClient::isLoopbackHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string name = asciiLowercased(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace tessaray

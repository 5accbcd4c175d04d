/*
 * Reads the header block of an HTTP request, held as one string, into a method, path, query and
 * connection options. The block is cut at CR LF, and its first line is the request line, so the
 * header readers start at index 1. parse is lenient by itself: it accepts a missing version and
 * ignores a fourth piece. The strict checks are in requestLineRefusal, for the request line, and
 * in isMalformed, which runs parse, contentLength and headerValues over the same block. Results
 * are copied out as strings, so a parsed request does not depend on the block's memory.
 */
#include "LocalAPIRequest.h"

#include "Support/TextTrim.h"
#include "Support/UTF8.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace tessaray {
namespace {

// The header block's lines, split at CR LF.
std::vector<std::string_view> lines(std::string_view header, bool keepEmpty) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The "<=" lets a block that ends in CR LF yield one more, empty line, and an empty block
    // yield one empty line. isMalformed refuses an empty line after the first, as it has no colon,
    // so the block must be passed without its closing CR LF.
    while (start <= header.size()) {
        const std::size_t end = header.find("\r\n", start);
        const std::string_view line = header.substr(start, end == std::string_view::npos ? header.npos : end - start);
        // With keepEmpty a leading empty line stays at index 0, so a header line cannot move into
        // the request line's place.
        if (keepEmpty || !line.empty()) out.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    return out;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// RFC 9110 §5.6.2.
bool isTokenCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The request line's pieces between runs of spaces, at most `most` of them.
std::vector<std::string_view> requestLinePieces(std::string_view line, std::size_t most) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Stopping at `most` lets the caller choose how to treat surplus pieces: requestLineRefusal
    // asks for 4 so that a fourth shows up and is refused, parse asks for 3 and does not see it.
    while (start < line.size() && pieces.size() < most) {
        const std::size_t begin = line.find_first_not_of(' ', start);
        if (begin == std::string_view::npos) break;
        const std::size_t end = line.find(' ', begin);
        pieces.push_back(line.substr(begin, end == std::string_view::npos ? line.npos : end - begin));
        if (end == std::string_view::npos) break;
        start = end;
    }
    return pieces;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

LocalAPIRequest::ContentLength LocalAPIRequest::contentLength(std::string_view header) {
    ContentLength found;
    std::string_view first;
    const auto all = lines(header, true);
    for (std::size_t i = 1; i < all.size(); ++i) {
        const std::string_view line = all[i];
        const std::size_t colon = line.find(':');
        // The name is compared untrimmed, so "Content-Length :2" is passed over here; isMalformed
        // refuses such a line because a space is not a token character.
        if (colon == std::string_view::npos || asciiLowercased(line.substr(0, colon)) != "content-length") continue;
        const std::string_view value = trimSpacesAndTabs(line.substr(colon + 1));
        if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return {0, true, true};
        if (found.present) {
            // Repeated lines are compared as text, not as numbers. "5" twice gives 5, while "5"
            // and "05" make the header malformed.
            if (value != first) return {0, true, true};
            continue;
        }
        constexpr std::uint64_t limit = std::uint64_t{1} << 63;
        std::uint64_t length = 0;
        for (const char digit : value) {
            length = length * 10 + static_cast<std::uint64_t>(digit - '0');
            if (length >= limit) {
                length = limit;
                break;
            }
        }
        first = value;
        found = {length, false, true};
    }
    return found;
}

bool LocalAPIRequest::isMalformed(std::string_view header) {
    for (std::size_t i = 0; i < header.size(); ++i) {
        const char c = header[i];
        if (c == '\0') return true;
        // The block is cut at CR LF; any other CR or LF lies inside a line.
        if (c == '\r' && (i + 1 == header.size() || header[i + 1] != '\n')) return true;
        if (c == '\n' && (i == 0 || header[i - 1] != '\r')) return true;
    }
    const auto all = lines(header, true);
    for (std::size_t i = 1; i < all.size(); ++i) {
        const std::string_view line = all[i];
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return true;
        if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isTokenCharacter)) return true;
    }
    // By now the header lines are known to be a token followed by a colon, so the trimming of
    // names in headerValues cannot make two differently written names look alike.
    return !parse(header) || contentLength(header).malformed || headerValues(header, "host").size() > 1 ||
           headerValues(header, "origin").size() > 1;
}

std::optional<LocalAPIRequest::LineRefusal> LocalAPIRequest::requestLineRefusal(std::string_view line) {
    // Asking for a fourth piece makes "GET /a b HTTP/1.1" come out as 4 pieces and be refused,
    // instead of passing with "b" as its version.
    const auto pieces = requestLinePieces(line, 4);
    if (pieces.size() != 3 || !std::all_of(pieces[0].begin(), pieces[0].end(), isTokenCharacter)) return LineRefusal{};
    const std::string_view version = pieces[2];
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // "HTTP/1.1" is 8 characters with its digits at 5 and 7. "HTTP/1.10" has 9 and gets 400, as
    // does "http/1.1", because the prefix is compared with case.
    if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
        !digit(version[7]))
        return LineRefusal{};
    // The version is judged before the method, so "get / HTTP/2.0" is answered with 505, not 501.
    if (version[5] != '1') return LineRefusal{505, "http version not supported"};
    const std::string_view method = pieces[0];
    if (method != "GET" && method != "HEAD" && method != "POST" && method != "OPTIONS")
        return LineRefusal{501, "method not implemented"};
    return std::nullopt;
}

std::optional<LocalAPIRequest> LocalAPIRequest::parse(std::string_view header) {
    const auto all = lines(header, true);
    const auto pieces = requestLinePieces(all.empty() ? std::string_view{} : all.front(), 3);
    if (pieces.size() < 2) return std::nullopt;
    LocalAPIRequest request;
    request.method = std::string(pieces[0]);
    splitTarget(pieces[1], request.path, request.query, &request.targetAuthority);
    if (pieces.size() == 3) request.version = std::string(pieces[2]);
    const bool http10 = request.version == "HTTP/1.0";
    bool close = false;
    bool keepAlive = false;
    if (const auto connection = headerValue(header, "connection")) {
        std::string_view options = *connection;
        while (!options.empty()) {
            const std::size_t comma = options.find(',');
            const std::string option = asciiLowercased(trimASCIIWhitespace(options.substr(0, comma)));
            close = close || option == "close";
            keepAlive = keepAlive || option == "keep-alive";
            options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
        }
    }
    // "close" wins over "keep-alive" when both are named, whatever their order. A missing version
    // is not "HTTP/1.0" and so counts as 1.1 here.
    request.keepAlive = !close && (!http10 || keepAlive);
    const auto expect = headerValue(header, "expect");
    request.expectsContinue = !http10 && expect && asciiLowercased(*expect) == "100-continue";
    return request;
}

void LocalAPIRequest::splitTarget(std::string_view target, std::string& path, Query& query,
                                  std::optional<std::string>* authority) {
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (target.size() < scheme.size() || asciiLowercased(target.substr(0, scheme.size())) != scheme) continue;
        target.remove_prefix(scheme.size());
        // find_first_of gives npos when the authority runs to the end of the target; min turns
        // that into a length remove_prefix can take.
        const std::size_t end = std::min(target.find_first_of("/?"), target.size());
        if (authority) *authority = std::string(target.substr(0, end));
        target.remove_prefix(end);
        const std::size_t mark = target.find('?');
        path = std::string(target.substr(0, mark));
        if (path.empty()) path = "/";
        query = mark == std::string_view::npos ? Query{} : parseQuery(target.substr(mark + 1));
        return;
    }
    const std::size_t begin = target.find_first_not_of('?');
    if (begin == std::string_view::npos) {
        path.clear();
        query.clear();
        return;
    }
    target.remove_prefix(begin);
    const std::size_t mark = target.find('?');
    path = std::string(target.substr(0, mark));
    query = mark == std::string_view::npos ? Query{} : parseQuery(target.substr(mark + 1));
}

// Pairs without a key or a value are dropped: "a", "a=" and "=" add nothing. Leading "=" are
// skipped, so "==a=1" gives a=1, and the first "=" after the key divides, so "a=b=c" gives "b=c".
LocalAPIRequest::Query LocalAPIRequest::parseQuery(std::string_view text) {
    Query query;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t amp = text.find('&', start);
        std::string_view piece = text.substr(start, amp == std::string_view::npos ? text.npos : amp - start);
        // Going one past the end stops the loop after the last piece, since start may equal the
        // size when the text ends in "&".
        start = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
        const std::size_t keyStart = piece.find_first_not_of('=');
        if (keyStart == std::string_view::npos) continue;
        piece.remove_prefix(keyStart);
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos || equals + 1 == piece.size()) continue;
        const std::string_view raw = piece.substr(equals + 1);
        auto decoded = percentDecoded(raw);
        // A value that cannot be decoded is kept as sent: "p=50%" gives "50%". The key is
        // lower-cased but not decoded.
        query[asciiLowercased(piece.substr(0, equals))] = decoded ? std::move(*decoded) : std::string(raw);
    }
    return query;
}

std::optional<std::string> LocalAPIRequest::percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist after the "%". "%41" passes and gives 4 * 16 + 1 = 65, "A"; "%4"
        // ends the decoding with none.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked on the whole result because one character may span several escapes, as "%C3%A9"
    // does.
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

std::vector<std::string> LocalAPIRequest::headerValues(std::string_view header, std::string_view lowerCaseName) {
    const auto all = lines(header, true);
    std::vector<std::string> values;
    for (std::size_t i = 1; i < all.size(); ++i) {
        const std::size_t colon = all[i].find(':');
        if (colon == std::string_view::npos) continue;
        if (asciiLowercased(trimASCIIWhitespace(all[i].substr(0, colon))) != lowerCaseName) continue;
        values.emplace_back(trimASCIIWhitespace(all[i].substr(colon + 1)));
    }
    return values;
}

std::optional<std::string> LocalAPIRequest::headerValue(std::string_view header, std::string_view lowerCaseName) {
    auto values = headerValues(header, lowerCaseName);
    if (values.empty()) return std::nullopt;
    return std::move(values.front());
}


}  // namespace tessaray

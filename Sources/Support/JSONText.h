#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>
#include <string>
#include <string_view>

namespace tessaray {

// JSON read from outside bytes with a depth bound, and written compactly as the platform writes it.
namespace JSONText {

// Reading failed: not JSON, not UTF-8, a NUL byte, or nested deeper than `maxDepth`.
class ReadError : public std::runtime_error {
public:
    enum class Kind { syntax, tooDeep, numberOutOfRange, duplicateKey };

    using std::runtime_error::runtime_error;
    ReadError(const std::string& message, Kind kind, std::string key)
        : std::runtime_error(message), kind_(kind), key_(std::move(key)) {}

    Kind kind() const { return kind_; }
    // The last object key read before the fault (empty when none was), so that a reader of
    // requests can name the field whose number does not fit a double.
    const std::string& key() const { return key_; }

private:
    Kind kind_ = Kind::syntax;
    std::string key_;
};

// Reading refused an object that repeats a key (DuplicateKeys::refuse).
class DuplicateKeyError : public ReadError {
public:
    explicit DuplicateKeyError(std::string key);
};

// Writing failed: a number that is not finite, or text that is not UTF-8.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Outside bytes are nested at most this deep; deeper input is refused before it is built.
inline constexpr int maxDepth = 128;

// What reading does with an object that repeats a key: keep the last value, or refuse the text
// (where a repeated key could smuggle a second meaning past a check of the first).
enum class DuplicateKeys { lastWins, refuse };

// Parses one JSON text (surrounding white space allowed, nothing else after it).
nlohmann::json read(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::lastWins);

// Compact JSON: no white space, object keys in sorted order (nlohmann::json keeps them so), "/"
// written as "\/", whole numbers below 2^53 without a fraction, other numbers in the shortest
// form that reads back, and text other than control characters, quotes and backslashes as is.
std::string write(const nlohmann::json& value);

}  // namespace JSONText
}  // namespace tessaray

#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaray {

// One JSON value of a tool schema or of tool arguments. There is no integer case: every number
// is a double, as JSON itself has only one number type.
class AgentJSONValue {
public:
    using Array = std::vector<AgentJSONValue>;
    using Object = std::map<std::string, AgentJSONValue>;
    struct Null {
        bool operator==(const Null&) const = default;
    };
    // In the order of the cases: bool, number, string, array, object, null.
    using Storage = std::variant<bool, double, std::string, Array, Object, Null>;

    AgentJSONValue() : value_(Null{}) {}
    AgentJSONValue(bool value) : value_(value) {}
    AgentJSONValue(double value) : value_(value) {}
    AgentJSONValue(int value) : value_(static_cast<double>(value)) {}
    AgentJSONValue(std::string value) : value_(std::move(value)) {}
    AgentJSONValue(const char* value) : value_(std::string(value)) {}
    AgentJSONValue(Array value) : value_(std::move(value)) {}
    AgentJSONValue(Object value) : value_(std::move(value)) {}
    static AgentJSONValue null() { return AgentJSONValue(); }

    const Storage& storage() const { return value_; }
    bool isNull() const { return std::holds_alternative<Null>(value_); }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value_);
    }

    bool operator==(const AgentJSONValue& other) const = default;

    // Fails with DecodeError "Unsupported JSON value" for anything that is none of the six kinds.
    static AgentJSONValue fromJSON(const nlohmann::json& json);
    nlohmann::json toJSON() const;
    // One JSON text (any value, a bare scalar too); JSONText::ReadError when it is not JSON.
    static AgentJSONValue parse(std::string_view text);
    // Compact JSON text (JSONText::write); JSONText::WriteError for a number that is not finite.
    std::string text() const;

    class DecodeError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

private:
    Storage value_;
};

}  // namespace tessaray

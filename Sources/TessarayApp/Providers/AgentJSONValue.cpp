/*
 * Converts between the library's JSON tree and the value type used for tool schemas and arguments.
 * Both directions walk the tree recursively, one case per kind. The text functions add a step at
 * the outer end: parse reads text and then converts, while text converts and then writes.
 */
#include "AgentJSONValue.h"

#include "Support/JSONText.h"

namespace tessaray {

AgentJSONValue AgentJSONValue::fromJSON(const nlohmann::json& json) {
    switch (json.type()) {
    case nlohmann::json::value_t::null: return AgentJSONValue();
    case nlohmann::json::value_t::boolean: return AgentJSONValue(json.get<bool>());
    // Whole numbers become doubles too, so those beyond 2^53 may be rounded: 9007199254740993
    // turns into 9007199254740992.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return AgentJSONValue(json.get<double>());
    case nlohmann::json::value_t::string: return AgentJSONValue(json.get<std::string>());
    case nlohmann::json::value_t::array: {
        Array elements;
        elements.reserve(json.size());
        for (const auto& element : json) elements.push_back(fromJSON(element));
        return AgentJSONValue(std::move(elements));
    }
    case nlohmann::json::value_t::object: {
        Object members;
        for (const auto& [key, member] : json.items()) members.emplace(key, fromJSON(member));
        return AgentJSONValue(std::move(members));
    }
    // Reached by the library's kinds that have no JSON text, binary and discarded.
    default: throw DecodeError("Unsupported JSON value");
    }
}

nlohmann::json AgentJSONValue::toJSON() const {
    // One overload per alternative of Storage; std::visit picks the one for the case held.
    struct Visitor {
        nlohmann::json operator()(bool value) const { return value; }
        nlohmann::json operator()(double value) const { return value; }
        nlohmann::json operator()(const std::string& value) const { return value; }
        nlohmann::json operator()(const Array& value) const {
            // Created as an array up front, because a default json is null and an empty Array
            // would come out as null instead of [].
            auto array = nlohmann::json::array();
            for (const auto& element : value) array.push_back(element.toJSON());
            return array;
        }
        nlohmann::json operator()(const Object& value) const {
            auto object = nlohmann::json::object();
            for (const auto& [key, member] : value) object[key] = member.toJSON();
            return object;
        }
        nlohmann::json operator()(const Null&) const { return nullptr; }
    };
    return std::visit(Visitor{}, value_);
}

AgentJSONValue AgentJSONValue::parse(std::string_view text) { return fromJSON(JSONText::read(text)); }

std::string AgentJSONValue::text() const { return JSONText::write(toJSON()); }

}  // namespace tessaray

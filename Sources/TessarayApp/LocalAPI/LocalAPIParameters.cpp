#include "LocalAPIParameters.h"

#include <cmath>

namespace tessaray::LocalAPIParameters {
namespace {

const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<double> number(const nlohmann::json& object, std::string_view key, Kinds kinds) {
    const auto* value = find(object, key);
    if (!value) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (kinds == Kinds::bridged && value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key, Kinds kinds) {
    const auto* value = find(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // 2^63 itself does not fit; every double below it that is whole does.
        if (!std::isfinite(number) || number != std::trunc(number) || number >= 9.2233720368547758e18 ||
            number < -9.2233720368547758e18)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (kinds == Kinds::bridged && value->is_boolean()) return value->get<bool>() ? 1 : 0;
    return std::nullopt;
}

std::optional<bool> boolean(const nlohmann::json& object, std::string_view key, Kinds kinds) {
    const auto* value = find(object, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (kinds == Kinds::bridged && value->is_number()) {
        const double number = value->get<double>();
        if (number == 0) return false;
        if (number == 1) return true;
    }
    return std::nullopt;
}

std::optional<std::string> string(const nlohmann::json& object, std::string_view key) {
    const auto* value = find(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

nlohmann::json requestObject(std::string_view body) {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

}  // namespace tessaray::LocalAPIParameters

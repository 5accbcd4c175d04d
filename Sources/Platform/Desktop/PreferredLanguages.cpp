/*
 * Turns the POSIX locale variables into an ordered list of language tags without duplicates. The
 * locale is settled first, because it decides whether LANGUAGE is looked at; then the LANGUAGE
 * entries and last the locale itself go through the same conversion, which drops what it cannot
 * convert.
 */
#include "Platform/Desktop/PreferredLanguages.h"

#include "Support/Environment.h"

#include <algorithm>

namespace tessaray {

namespace {

bool isTagCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::optional<std::string> nonEmptyVariable(const char* name) {
    auto value = Environment::get(name);
    // Set but empty counts as unset, so an empty LC_ALL lets the next variable decide.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> PreferredLanguages::languageTag(std::string_view localeName) {
    // language[_territory][.codeset][@modifier]
    const auto end = localeName.find_first_of(".@");
    std::string_view name = localeName.substr(0, end);
    // The codeset is already cut off, so "C.UTF-8" is refused here too.
    if (name.empty() || name.size() > 64 || name == "C" || name == "POSIX") return std::nullopt;
    if (!std::all_of(name.begin(), name.end(), isTagCharacter)) return std::nullopt;
    std::string tag(name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::vector<std::string> PreferredLanguages::current() {
    std::optional<std::string> locale = nonEmptyVariable("LC_ALL");
    if (!locale) locale = nonEmptyVariable("LC_MESSAGES");
    if (!locale) locale = nonEmptyVariable("LANG");
    const auto localeTag = locale ? languageTag(*locale) : std::nullopt;
    if (!localeTag) return {};

    std::vector<std::string> languages;
    const auto add = [&languages](const std::optional<std::string>& tag) {
        // The first occurrence keeps its place: LANGUAGE "fr:en:fr" with LANG "en_US.UTF-8" gives
        // fr, en, en-US.
        if (tag && std::find(languages.begin(), languages.end(), *tag) == languages.end()) languages.push_back(*tag);
    };
    if (const auto list = nonEmptyVariable("LANGUAGE")) {
        std::string_view rest(*list);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            add(languageTag(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    add(localeTag);
    return languages;
}

}  // namespace tessaray

/*
 * Builds the JSON replies for the API's self-description and its Markdown docs.
 * processDocsCandidates() takes the program path and home folder from the process,
 * docsCandidates() turns them into an ordered list without touching the disk, and docsPayload()
 * tries that list. If no file is usable, the reply is still ok and carries a hint and an address.
 */
#include "LocalAPIHelp.h"

#include "LocalAPIRequest.h"
#include "Support/Environment.h"
#include "Support/UTF8.h"

#include <fstream>
#include <iterator>

#ifndef TESSARAY_API_DOCS_URL
#error "TESSARAY_API_DOCS_URL is set by the build"
#endif

namespace tessaray::LocalAPIHelp {
namespace {

std::filesystem::path docsFile(const std::filesystem::path& folder) { return folder / "docs" / "API.md"; }

}  // namespace

nlohmann::json helpPayload() {
    // nlohmann::json makes a braced list an object when each element is a pair starting with a
    // string, and an array otherwise; so "endpoints", two plain strings, becomes an array.
    return {
        {"ok", true},
        {"api", "tessaray-local"},
        {"version", 3},
        {"engine", "Tessaray HID control"},
        {"docs", "GET /v1/docs \u00B7 docs/API.md"},
        {"namespaces",
         {{"control", "POST /v1/control/{tap,swipe,type,key,button,home,wait,spotlight,clear,open,do}"},
          {"vision", "GET /v1/vision/frame"}}},
        {"endpoints", {"GET  /v1/vision/frame", "POST /v1/control/*"}},
        {"legacy", {"/v1/frame", "/v1/tap", "/v1/home", "/v1/open", "/v1/do"}},
    };
}

std::vector<std::filesystem::path> docsCandidates(const std::filesystem::path& program,
                                                  const std::optional<std::filesystem::path>& home) {
    std::vector<std::filesystem::path> out;
    // A program at /opt/app/bin/tool gives /opt/app/docs/API.md.
    out.push_back(docsFile(program.parent_path().parent_path()));
    if (home) out.push_back(docsFile(*home / "Documents" / "Tessaray"));
    std::filesystem::path folder = program;
    for (int i = 0; i < 8; ++i) {
        out.push_back(docsFile(folder));
        const auto parent = folder.parent_path();
        // The root is its own parent, and a relative path runs out into an empty one; both end the
        // walk early.
        if (parent == folder || parent.empty()) break;
        folder = parent;
    }
    return out;
}

nlohmann::json docsPayload(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates) {
        std::ifstream file(candidate, std::ios::binary);
        if (!file) continue;
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // An unusable file is passed over like a missing one. The UTF-8 check matters because
        // nlohmann::json by default throws when it serializes invalid UTF-8.
        if (file.bad() || text.empty() || !isValidUTF8(text)) continue;
        return {{"ok", true}, {"path", candidate.string()}, {"markdown", std::move(text)}};
    }
    return {{"ok", true}, {"hint", "See docs/API.md in the Tessaray repo"}, {"url", TESSARAY_API_DOCS_URL}};
}

std::vector<std::filesystem::path> processDocsCandidates() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto home = Environment::get("HOME");
    std::optional<std::filesystem::path> homeFolder;
    // An empty HOME counts as none; it would otherwise give a path relative to the working
    // directory.
    if (home && !home->empty()) homeFolder = *home;
    // When the link cannot be read, the working directory stands in for the program path: from
    // /a/b/c the first candidate is /a/docs/API.md.
    return docsCandidates(error ? std::filesystem::current_path() : program, homeFolder);
}

}  // namespace tessaray::LocalAPIHelp

#pragma once

#include "LocalAPIFrameInfo.h"
#include "LocalAPIParameters.h"
#include "LocalAPIPhone.h"
#include "LocalAPIReply.h"
#include "LocalAPIRequest.h"
#include "LocalAPISlots.h"

#include <filesystem>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tessaray {

// The JSON routes: everything the server core does not answer itself. Runs on the main thread;
// every slot, hook and executor call happens there.
class LocalAPIRoutes {
public:
    LocalAPIRoutes(const LocalAPISlots& slots, LocalAPIPhoneFactory phoneFactory,
                   std::vector<std::filesystem::path> docsCandidates);

    // HEAD is answered as GET (the server core leaves the body out). `body` was read beforehand;
    // a refused body is a 400 for every route past the information routes. A stop of `hangUp`
    // (the peer went away) ends a wait at once, typing between characters, a swipe with its
    // finger lifted where it is, and a script before its next step; the task then ends with
    // CancellationError.
    Task<LocalAPIReply> route(std::string method, std::string path, LocalAPIRequest::Query query,
                              LocalAPIParameters::Body body, std::stop_token hangUp);

    // One trailing "/" dropped (never from "/"), then /v1/control/* and /control/* become /v1/*.
    // A request body read as the route takes it, off the main thread: with the refusal of a text
    // past its bound (typing, an app's name) when the route would refuse it.
    static LocalAPIParameters::Body readBody(std::string_view method, std::string_view path, std::string_view bytes);
    static std::string normalisedPath(std::string_view path);
    static std::string remapLegacy(std::string_view path);
    // Whether `path` is exactly one of `names` (a route and its aliases).
    static bool isOneOf(std::string_view path, std::initializer_list<std::string_view> names);

private:
    // The control routes; none when the path is not one of them.
    // `body` is the whole body read as JSON, `request` its object (empty when it is none); both
    // outlive the task. Parameters are read before the task is made: ParameterError when one
    // cannot be used.
    std::optional<Task<LocalAPIReply>> controlRoute(const std::string& path, const nlohmann::json& body,
                                                    const nlohmann::json& request, std::shared_ptr<ControlClient> control,
                                                    TouchMap::Mode mode, const std::stop_token& hangUp);
    // Runs `action` under a manual lease of the gate, returned before the reply goes.
    Task<LocalAPIReply> leased(std::unique_ptr<LocalAPIPhone> phone, std::function<Task<>(LocalAPIPhone&)> action,
                               LocalAPIReply success);
    Task<LocalAPIReply> leasedScript(std::unique_ptr<LocalAPIPhone> phone, const nlohmann::json& body,
                                     std::stop_token hangUp);
    bool beginLease() const;
    void endLease() const;

    const LocalAPISlots& slots_;
    const LocalAPIPhoneFactory phoneFactory_;
    const std::vector<std::filesystem::path> docsCandidates_;
    LocalAPIFrameInfo frames_;
};

}  // namespace tessaray

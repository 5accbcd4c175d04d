#pragma once

#include "LocalAPIFrameInfo.h"
#include "LocalAPIPhone.h"
#include "LocalAPIReply.h"
#include "LocalAPIRequest.h"
#include "LocalAPISlots.h"

#include <filesystem>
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

    Task<LocalAPIReply> route(std::string method, std::string path, LocalAPIRequest::Query query, std::string body);

    // One trailing "/" dropped (never from "/"), then /v1/control/* and /control/* become /v1/*.
    static std::string normalisedPath(std::string_view path);
    static std::string remapLegacy(std::string_view path);

private:
    // The control routes; none when the path is not one of them.
    std::optional<Task<LocalAPIReply>> controlRoute(const std::string& path, const nlohmann::json& request,
                                                    const std::string& body, std::shared_ptr<ControlClient> control,
                                                    TouchMap::Mode mode);
    // Runs `action` under a manual lease of the gate, returned before the reply goes.
    Task<LocalAPIReply> leased(std::unique_ptr<LocalAPIPhone> phone, std::function<Task<>(LocalAPIPhone&)> action,
                               LocalAPIReply success);
    Task<LocalAPIReply> leasedScript(std::unique_ptr<LocalAPIPhone> phone, nlohmann::json request, std::string body);
    bool beginLease() const;
    void endLease() const;

    const LocalAPISlots& slots_;
    const LocalAPIPhoneFactory phoneFactory_;
    const std::vector<std::filesystem::path> docsCandidates_;
    LocalAPIFrameInfo frames_;
};

}  // namespace tessaray

#pragma once

#include "Platform/Desktop/Alerts.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/Agent/AgentActionApprovalRequest.h"
#include "TessarayApp/Agent/AgentPhoneAction.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {

// Asks the user once, in a sheet on the main window, whether a risky batch may run: "Allow Once"
// or "Deny & Stop". Main thread, except cancel().
class AgentApprovalSession : public std::enable_shared_from_this<AgentApprovalSession> {
public:
    // Begins the sheet through `beginSheet`, which answers none when there is no window.
    using SheetStarter =
        std::function<std::shared_ptr<AlertSheet>(const Alert&, std::function<void(std::optional<std::size_t>)>)>;

    // The request's question, and below it every text the batch types, as it will be typed: the
    // user approves the text itself, not only its length.
    static Alert alertFor(const AgentActionApprovalRequest& request, const std::vector<AgentPhoneAction>& batch);
    // "Text to type: “…”", a Return shown as "⏎" and a tab as "⇥", so that keys that submit or
    // move on stay in sight on one line.
    static std::string typedTextLine(const std::string& text);

    AgentApprovalSession(const AgentActionApprovalRequest& request, const std::vector<AgentPhoneAction>& batch,
                         SheetStarter beginSheet, Executor& main);

    // True only for "Allow Once". False at once when the task is cancelled already or there is
    // no window; a stop request while the sheet is up closes it and answers false.
    Task<bool> present();
    // Any thread: closes the sheet, which answers false. Nothing once answered.
    void cancel();

private:
    void finish(bool allowed);

    const Alert alert_;
    const SheetStarter beginSheet_;
    Executor& main_;
    std::shared_ptr<AlertSheet> sheet_;
    std::optional<Continuation<bool>> continuation_;
    bool finished_ = false;
};

}  // namespace tessaray

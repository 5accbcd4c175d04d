/*
 * Shows a risky batch to the user as one alert and suspends the calling task until a single yes or
 * no is known. A button, a sheet that could not begin and a stop request all lead to finish(),
 * which resumes the task once. A stop gets there by ending the sheet on the main executor.
 */
#include "TessarayApp/AgentApp/AgentApprovalSession.h"

namespace tessaray {

std::string AgentApprovalSession::typedTextLine(const std::string& text) {
    std::string shown = "Text to type: \u201c";
    // Going byte by byte is sound for UTF-8, where these control bytes never occur inside a longer
    // character. "a\r\n" shows two return marks.
    for (const char character : text) {
        switch (character) {
        case '\n':
        case '\r': shown += "\u23CE"; break;
        case '\t': shown += "\u21E5"; break;
        default: shown += character;
        }
    }
    return shown + "\u201d";
}

Alert AgentApprovalSession::alertFor(const AgentActionApprovalRequest& request, const std::vector<AgentPhoneAction>& batch) {
    std::string text = request.message;
    bool first = true;
    for (const AgentPhoneAction& action : batch) {
        const auto* type = action.as<AgentPhoneAction::Type>();
        if (!type) continue;
        text += first ? "\n\n" : "\n";
        first = false;
        text += typedTextLine(type->text);
    }
    // The button order matters: present() takes index 0 as consent.
    return Alert{request.title, text, {"Allow Once", "Deny & Stop"}, 0, 1};
}

AgentApprovalSession::AgentApprovalSession(const AgentActionApprovalRequest& request,
                                           const std::vector<AgentPhoneAction>& batch, SheetStarter beginSheet, Executor& main)
    : alert_(alertFor(request, batch)), beginSheet_(std::move(beginSheet)), main_(main) {}

Task<bool> AgentApprovalSession::present() {
    const std::stop_token stop = co_await currentStopToken();
    if (stop.stop_requested()) co_return false;
    Continuation<bool> answer;
    // A stop closes the sheet, whose answer then ends the wait.
    answer.onCancel([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->cancel();
    });
    continuation_ = answer;
    sheet_ = beginSheet_(alert_, [weak = weak_from_this()](std::optional<std::size_t> button) {
        // An empty answer compares unequal to 0, so a sheet closed without a button denies.
        if (const auto self = weak.lock()) self->finish(button == std::size_t{0});
    });
    // Without a sheet no answer would ever come, so the wait is settled here before it starts.
    if (!sheet_) finish(false);
    const bool allowed = co_await answer;
    sheet_.reset();
    co_return allowed;
}

void AgentApprovalSession::cancel() {
    main_.post([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || self->finished_) return;
        if (self->sheet_) {
            self->sheet_->end();
        } else {
            self->finish(false);
        }
    });
}

void AgentApprovalSession::finish(bool allowed) {
    if (finished_) return;
    finished_ = true;
    if (const auto continuation = std::exchange(continuation_, std::nullopt)) continuation->resume(allowed);
}

}  // namespace tessaray

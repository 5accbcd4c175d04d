#include "LivePhoneAgent.h"

#include "PhoneModel.h"

namespace tessaray::testing {
namespace {

TEST_F(LivePhoneAgent, ProcessTheAgentOpensNotesAndTypesAWord) {
    launch(plan({
        nlohmann::json::parse(R"({"actions":[{"op":"open_app","name":"Notes"}],"done":false,"checkpoint":"Notes is open"})"),
        nlohmann::json::parse(R"({"actions":[{"op":"type","text":"hello"}],"done":false,"checkpoint":"hello typed"})"),
        nlohmann::json::parse(R"({"actions":[],"done":true,"checkpoint":"hello typed","summary":"Typed hello"})"),
    }));
    if (IsSkipped() || HasFatalFailure()) return;

    spawn(queries_, agent_->service()->start("Open Notes and type hello", 8)).get();
    const auto record = finishedRun();
    ASSERT_TRUE(record);
    std::string log;
    for (const auto& entry : record->logs) log += entry.message + "\n";
    EXPECT_EQ(record->status, AgentRunStatus::completed) << record->error.value_or("") << "\n" << log;
    EXPECT_EQ(record->metrics.actionsExecuted, 2);
    const auto state = phoneState();
    EXPECT_EQ(state["frontApp"], std::string(phonesim::PhoneModel::textAppBundleIdentifier));
    EXPECT_EQ(state["typedText"], "hello");
    // The gate is free again for the person at the mirror.
    EXPECT_TRUE(app->deviceActionGate().allowsManualInput());
}

}  // namespace
}  // namespace tessaray::testing

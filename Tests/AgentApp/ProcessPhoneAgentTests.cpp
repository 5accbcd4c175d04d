#include "ProcessPhoneAgent.h"

#include "TessarayApp/AgentApp/AgentPanel.h"
#include "TessarayApp/CutTexts.h"
#include "TessarayApp/Chrome/AutomationSidebar.h"

#include "PhoneModel.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTextDocument>
#include <QPushButton>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tessaray::testing {
namespace {

TEST_F(ProcessPhoneAgent, TheAgentOpensNotesAndTypesAWord) {
    // The model answers from the checkpoint of the last plan that ran, as a real one reads the
    // screen: a plan that did not run (the screen moved under it) is asked for again.
    launch([](const nlohmann::json& request) -> std::optional<FakeChatEndpoint::ToolCall> {
        const std::string text = request.dump();
        const auto after = [&](const char* checkpoint) {
            return text.find(std::string("last executed micro-plan:\\n") + checkpoint) != std::string::npos;
        };
        const char* plan = R"({"actions":[{"op":"open_app","name":"Notes"}],"done":false,"checkpoint":"Notes is open"})";
        if (after("hello typed"))
            plan = R"({"actions":[],"done":true,"checkpoint":"hello typed","summary":"Typed hello"})";
        else if (after("Notes is open"))
            plan = R"({"actions":[{"op":"type","text":"hello"}],"done":false,"checkpoint":"hello typed"})";
        return FakeChatEndpoint::ToolCall{"perform_phone_actions", nlohmann::json::parse(plan)};
    });
    if (IsSkipped() || HasFatalFailure()) return;

    spawn(queries_, agent_->service()->start("Open Notes and type hello", 8)).get();
    const auto record = finishedRun();
    ASSERT_TRUE(record);
    std::string log;
    for (const auto& entry : record->logs) log += entry.message + "\n";
    EXPECT_EQ(record->status, AgentRunStatus::completed) << record->error.value_or("") << "\n" << log;
    EXPECT_EQ(record->metrics.actionsExecuted, 2) << log;
    const auto state = phoneState();
    EXPECT_EQ(state["frontApp"], std::string(phonesim::PhoneModel::textAppBundleIdentifier));
    EXPECT_EQ(state["typedText"], "hello");
    // The gate is free again for the person at the mirror.
    EXPECT_TRUE(app->deviceActionGate().allowsManualInput());
}

// The approval sheet on the window shows the text the batch will type, its Return in sight, and
// what the user allows is what the phone gets.
TEST_F(ProcessPhoneAgent, TheApprovalSheetShowsTheTextItWillType) {
    windowSheets_ = true;
    launch([](const nlohmann::json& request) -> std::optional<FakeChatEndpoint::ToolCall> {
        const std::string text = request.dump();
        const auto after = [&](const char* checkpoint) {
            return text.find(std::string("last executed micro-plan:\\n") + checkpoint) != std::string::npos;
        };
        const char* plan = R"({"actions":[{"op":"open_app","name":"Notes"}],"done":false,"checkpoint":"Notes is open"})";
        if (after("typed"))
            plan = R"({"actions":[],"done":true,"checkpoint":"typed","summary":"Typed"})";
        else if (after("Notes is open"))
            plan = R"({"actions":[{"op":"type","text":"Bonjour Lea\n"}],"done":false,"checkpoint":"typed"})";
        return FakeChatEndpoint::ToolCall{"perform_phone_actions", nlohmann::json::parse(plan)};
    });
    if (IsSkipped() || HasFatalFailure()) return;

    spawn(queries_, agent_->service()->start("Greet Lea in Notes", 8)).get();
    QMessageBox* sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (auto* box : app->window()->findChildren<QMessageBox*>())
                if (box->isVisible()) sheet = box;
            return sheet != nullptr;
        },
        60000));
    EXPECT_EQ(sheet->text().toStdString(), "Allow text submission?");
    // The lines the sheet shows, read back from its text (which drops the empty ones).
    QTextDocument shown;
    shown.setHtml(sheet->informativeText());
    std::vector<std::string> lines;
    for (const QString& line : shown.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) lines.push_back(line.toStdString());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "The model wants to type 12 characters on the phone.",
                         "The text includes a Return key and can submit a form or send content.",
                         "Text to type: \u201cBonjour Lea\u23CE\u201d",
                     }));
    QAbstractButton* allow = nullptr;
    for (QAbstractButton* button : sheet->buttons())
        if (button->text() == QStringLiteral("Allow Once")) allow = button;
    ASSERT_NE(allow, nullptr);
    allow->click();

    const auto record = finishedRun(60000);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, AgentRunStatus::completed) << record->error.value_or("");
    EXPECT_EQ(phoneState()["typedText"].get<std::string>().rfind("Bonjour Lea", 0), 0u) << phoneState().dump();
}

// A reading of the screen's text that does not end (a recogniser still loading, or stuck in its
// layout analysis on a loaded machine, which no stop interrupts) holds the step up only for the
// reading's bound: the step goes on without the text, the model is asked and the run ends, while
// the reading has still not returned.
TEST_F(ProcessPhoneAgent, AReadingThatDoesNotEndHoldsTheStepOnlyForItsBound) {
    struct Held {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        bool returned = false;
    };
    const auto held = std::make_shared<Held>();
    recognize_ = [held](const PixelBuffer&, std::stop_token) {
        std::unique_lock guard(held->lock);
        held->changed.wait(guard, [&] { return held->released; });
        held->returned = true;
        return std::vector<AgentRecognizedText>{AgentRecognizedText{"Notes", 0.9f, 0.1, 0.1, 0.2, 0.05}};
    };
    // Let go at the end, whatever happens, so that the workers' pool can join the reading.
    const std::unique_ptr<Held, std::function<void(Held*)>> release(held.get(), [held](Held*) {
        {
            std::lock_guard guard(held->lock);
            held->released = true;
        }
        held->changed.notify_all();
    });
    launch([](const nlohmann::json&) -> std::optional<FakeChatEndpoint::ToolCall> {
        return FakeChatEndpoint::ToolCall{"perform_phone_actions",
                                          nlohmann::json::parse(R"({"actions":[],"done":true,"checkpoint":"seen","summary":"Seen"})")};
    });
    if (IsSkipped() || HasFatalFailure()) return;

    spawn(queries_, agent_->service()->start("Look at the screen", 4)).get();
    const auto record = finishedRun(60000);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, AgentRunStatus::completed) << record->error.value_or("");
    {
        std::lock_guard guard(held->lock);
        EXPECT_FALSE(held->returned);
    }
    // What the model was told of the screen: no text rows, as after a failed recognition.
    bool toldNoText = false;
    for (const auto& request : endpoint_.requests())
        toldNoText = toldNoText || request.body.find("No readable text detected.") != std::string::npos;
    EXPECT_TRUE(toldNoText);
}

TEST_F(ProcessPhoneAgent, RunFromThePanelAndStopItMidRun) {
    // Notes first, then waits for as long as the run lasts.
    auto calls = std::make_shared<std::atomic<int>>(0);
    launch([calls](const nlohmann::json&) -> std::optional<FakeChatEndpoint::ToolCall> {
        const auto plan = ++*calls == 1
                              ? R"({"actions":[{"op":"open_app","name":"Notes"}],"done":false,"checkpoint":"Notes is open"})"
                              : R"({"actions":[{"op":"wait","ms":1500}],"done":false,"checkpoint":"still Notes"})";
        return FakeChatEndpoint::ToolCall{"perform_phone_actions", nlohmann::json::parse(plan)};
    });
    if (IsSkipped() || HasFatalFailure()) return;

    app->automationSidebar()->show(AutomationSidebarTab::aiRuns);
    auto* panel = app->window()->findChild<AgentPanel*>();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->statusLabel()->text().startsWith(QStringLiteral("idle")); }, 5000))
        << panel->statusLabel()->text().toStdString();
    // In the window's sidebar the goal's placeholder reads whole until something is typed.
    const QLineEdit& goal = *panel->goalField();
    EXPECT_LE(QFontMetrics(goal.font()).horizontalAdvance(goal.placeholderText()), cut_texts_detail::placeholderRoom(goal))
        << goal.width();
    panel->goalField()->setText(QStringLiteral("Open Notes and wait"));
    QTest::mouseClick(panel->runButton(), Qt::LeftButton);
    EXPECT_FALSE(panel->runButton()->isEnabled());

    ASSERT_TRUE(QTest::qWaitFor([&] { return phoneState()["frontApp"] == phonesim::PhoneModel::textAppBundleIdentifier; },
                                30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls->load() >= 2; }, 20000));
    ASSERT_TRUE(panel->stopButton()->isEnabled());
    QTest::mouseClick(panel->stopButton(), Qt::LeftButton);

    const auto record = finishedRun();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, AgentRunStatus::cancelled) << record->error.value_or("");
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->statusLabel()->text().startsWith(QStringLiteral("cancelled")); }, 5000))
        << panel->statusLabel()->text().toStdString();
    EXPECT_TRUE(panel->runButton()->isEnabled());
    EXPECT_TRUE(app->deviceActionGate().allowsManualInput());
}

// The engine this test process started: the child named TessarayEngine.
std::optional<pid_t> childEngine() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state;
        pid_t parent = 0;
        if (stat >> pid >> name >> state >> parent && parent == ::getpid() && name == "(TessarayEngine)")
            return static_cast<pid_t>(std::stoi(pid));
    }
    return std::nullopt;
}

// An engine stopped or killed one second into a two-second swipe: the run does not go on as if the
// swipe and the tap after it had happened; it ends naming the action the phone did not get.
class ProcessPhoneAgentEngineSignal : public ProcessPhoneAgent, public ::testing::WithParamInterface<int> {};

TEST_P(ProcessPhoneAgentEngineSignal, AnEngineLostMidSwipeEndsTheRunNamingTheActionThatDidNotArrive) {
    launch([](const nlohmann::json&) -> std::optional<FakeChatEndpoint::ToolCall> {
        const char* plan = R"({"actions":[{"op":"swipe","x":0.5,"y":0.7,"x1":0.5,"y1":0.3,"duration_ms":2000},
            {"op":"tap","x":0.5,"y":0.5}],"done":false,"checkpoint":"swiped"})";
        return FakeChatEndpoint::ToolCall{"perform_phone_actions", nlohmann::json::parse(plan)};
    });
    if (IsSkipped() || HasFatalFailure()) return;
    const std::optional<pid_t> engine = childEngine();
    ASSERT_TRUE(engine);

    spawn(queries_, agent_->service()->start("Swipe up", 4)).get();
    ASSERT_TRUE(QTest::qWaitFor([&] { return phoneState()["finger"]["down"].get<bool>(); }, 20000));
    // Mid-swipe: the finger is still down and has moved up from where it touched.
    const int touchedAt = phoneState()["finger"]["y"].get<int>();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto finger = phoneState()["finger"];
        return finger["down"].get<bool>() && finger["y"].get<int>() < touchedAt;
    }, 20000)) << phoneState()["finger"].dump();
    ASSERT_EQ(::kill(*engine, GetParam()), 0);
    const auto record = finishedRun();
    ::kill(*engine, SIGCONT);  // a no-op once the application has replaced it, or after SIGKILL
    ASSERT_TRUE(record);
    std::string log;
    for (const auto& entry : record->logs) log += entry.message + "\n";
    EXPECT_EQ(record->status, AgentRunStatus::failed) << record->error.value_or("") << "\n" << log;
    const std::string error = record->error.value_or("");
    EXPECT_NE(error.find("action 1 of 2"), std::string::npos) << error << "\n" << log;
    EXPECT_NE(error.find("the actions after it did not run"), std::string::npos) << error;
    EXPECT_TRUE(app->deviceActionGate().allowsManualInput());
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessPhoneAgentEngineSignal, ::testing::Values(SIGSTOP, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == SIGSTOP ? "Stopped" : "Killed"; });

}  // namespace
}  // namespace tessaray::testing

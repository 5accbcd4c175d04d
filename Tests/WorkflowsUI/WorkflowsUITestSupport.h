/*
 * Gives the workflow tests a library folder of their own and a desktop made of fakes. TestLibrary
 * points TESSARAY_WORKFLOWS_DIR at a temporary folder, then fills it through the real store or
 * with raw bytes and sets the files' times back, so that sorting by age doesn't depend on how fast
 * a test runs. It must be created before the code that reads the folder. WiringDesk lends out
 * pointers to its own fakes, so it must outlive the wiring built on them.
 */
#pragma once

#include "Platform/Desktop/FakeAlerts.h"
#include "Platform/Desktop/FakeSaveDialog.h"
#include "Platform/Desktop/FakeWorkspace.h"
#include "TessarayApp/Workflows/Workflow.h"
#include "TessarayApp/Workflows/WorkflowStore.h"
#include "TessarayApp/WorkflowsUI/WorkflowSidebarWiring.h"
#include "TestSupport/EnvironmentScope.h"
#include "TestSupport/TempDir.h"

#include <QColor>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessaray::testing {

// A workflow library of its own, with files whose ages the test chooses.
class TestLibrary {
public:
    TestLibrary() {
        folder_ = temp_.path() / "library";
        std::filesystem::create_directories(folder_);
        environment_.set("TESSARAY_WORKFLOWS_DIR", folder_.string());
    }

    const std::filesystem::path& folder() const { return folder_; }

    static Workflow workflow(std::string name, std::vector<WorkflowStep> steps = {WorkflowStep::tap(0.25, 0.75)}) {
        Workflow result;
        result.name = std::move(name);
        result.createdAt = "2026-12-16T08:00:00Z";
        result.steps = std::move(steps);
        return result;
    }
    // Saved as `fileName`.json, `age` old.
    void add(const std::string& fileName, const Workflow& workflow, std::chrono::seconds age) {
        const auto saved = WorkflowStore::save(workflow);
        const auto target = folder_ / (fileName + ".json");
        // The store chooses the file name, so the file is moved to the one the test asked for.
        if (saved != target) std::filesystem::rename(saved, target);
        // Comes last, since writing the file would reset its time.
        age_(target, age);
    }
    void addRaw(const std::string& fileName, const std::string& bytes, std::chrono::seconds age) {
        const auto target = folder_ / (fileName + ".json");
        // The temporary stream closes at the end of this statement, so the bytes are written
        // before the time is set.
        std::ofstream(target, std::ios::binary) << bytes;
        age_(target, age);
    }
    bool has(const std::string& fileName) const { return std::filesystem::exists(folder_ / (fileName + ".json")); }

private:
    static void age_(const std::filesystem::path& file, std::chrono::seconds age) {
        // A larger age means an older file: 10s dates it ten seconds back.
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - age);
    }

    TempDir temp_;
    EnvironmentScope environment_;
    std::filesystem::path folder_;
};

// The desktop that the wiring asks (its questions, the export's dialog, the reveal), and the
// wiring's dependencies over it.
struct WiringDesk {
    // With a `control`, playbacks drive it instead of the controller's client.
    WorkflowSidebarWiring::Dependencies dependencies(Executor& mainQueue, std::shared_ptr<WorkflowRecorder> recorder,
                                                     std::shared_ptr<WorkflowPlayer> player,
                                                     std::shared_ptr<WorkflowControl> control = nullptr) {
        WorkflowSidebarWiring::Dependencies result;
        result.mainQueue = &mainQueue;
        result.recorder = std::move(recorder);
        result.player = std::move(player);
        result.alerts = &alerts;
        result.saveDialog = &saveDialog;
        result.workspace = &workspace;
        // The client is ignored, and each call returns the same shared control.
        if (control) result.makeControl = [control](std::shared_ptr<ControlClient>) { return control; };
        return result;
    }

    FakeAlerts alerts;
    FakeSaveDialog saveDialog;
    FakeWorkspace workspace;
};

inline QColor textColor(const QWidget& label) { return label.palette().color(QPalette::WindowText); }

}  // namespace tessaray::testing

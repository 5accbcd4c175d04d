#pragma once

#include "DezuzOro/DeviceScreenCapture.h"
#include "DezuzOro/LatencyWindow.h"
#include "DezuzOro/RingBinding.h"
#include "DezuzOro/SlotFrame.h"
#include "DezuzOro/VideoSocketReader.h"
#include "TessarayApp/Mirror/FrameView.h"
#include "ControlKit/ControlClient.h"
#include "DeviceKit/DeviceInfo.h"
#include "Platform/Capture/CaptureSystem.h"
#include "Platform/Desktop/Alerts.h"
#include "Platform/Desktop/Beeper.h"
#include "Platform/Desktop/CameraAuthorization.h"
#include "Platform/Desktop/SleepWakeSource.h"
#include "Platform/Desktop/Workspace.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "TessarayApp/App/AppArgs.h"
#include "TessarayApp/App/ConnectionState.h"
#include "TessarayApp/App/DeviceActionGate.h"
#include "TessarayApp/App/DeviceDirectory.h"
#include "TessarayApp/App/EngineSession.h"
#include "TessarayApp/App/MainWindow.h"
#include "TessarayApp/App/Neighbours.h"
#include "TessarayApp/App/PhoneLiveness.h"
#include "TessarayApp/App/VideoSources.h"
#include "TessarayApp/CaptureStudio/CaptureStudio.h"
#include "TessarayApp/Chrome/AutomationSidebar.h"
#include "TessarayApp/Chrome/ConnectingOverlay.h"
#include "TessarayApp/Chrome/ControlCenterDock.h"
#include "TessarayApp/Chrome/DeviceAPIPanel.h"
#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"
#include "TessarayApp/Chrome/DeviceTelemetryPanel.h"
#include "TessarayApp/Chrome/InfoBadge.h"
#include "TessarayApp/Chrome/RoundedFillView.h"
#include "TessarayApp/Chrome/StatusChip.h"
#include "TessarayApp/Mirror/FrameRouter.h"
#include "TessarayApp/Mirror/MirrorStageView.h"
#include "TessarayApp/Mirror/WindowFitting.h"
#include "TessarayApp/Onboarding/DevicePickerView.h"
#include "TessarayApp/Onboarding/PermissionsGateView.h"
#include "TessarayApp/Onboarding/SetupChecklistView.h"
#include "TessarayApp/Panels/DiagnosticsReport.h"
#include "TessarayApp/Panels/PerformancePanel.h"
#include "TessarayApp/Panels/PrivacyPanel.h"
#include "TessarayApp/Panels/SettingsPanel.h"

#include <QRect>
#include <QAction>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaray {


// The application's one controller: it builds the main window with its chrome, installs the
// menu, starts the neighbours it has, keeps the window at the picture's aspect, boots and
// recovers the session, and shuts everything down in order, once.
//
// Main-thread members run on the main executor's thread. The boot runs as a task on the boot
// executor; what it changes on screen is posted to the main executor, tagged with the boot's
// generation, and dropped there when a newer boot has started meanwhile.
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    struct Dependencies {
        Workspace* workspace = nullptr;
        SleepWakeSource* sleepWake = nullptr;
        Beeper* beeper = nullptr;
        Neighbours neighbours;
        // Where the boot's changes to the window go: the Qt main executor in the application.
        std::shared_ptr<Executor> mainExecutor;
        // Where boots run.
        std::shared_ptr<Executor> bootExecutor;
        std::shared_ptr<DeviceDirectory> devices;
        EngineSessionFactory makeSession;
        // The two frame sources; absent: a ready boot ends with the engine running.
        std::shared_ptr<VideoSources> video;
        // What the screen capture runs on; absent: no screen capture, only the engine's video.
        std::shared_ptr<CaptureSystem> captureSystem;
        // Where the device picker reads the device list; absent: the boot executor.
        std::shared_ptr<Executor> deviceListExecutor;
        // Whether video may be captured; absent: the capture system's, and without one, granted.
        CameraAuthorization* cameraAuthorization = nullptr;
        // Standard output, one line at a time, without its line feed.
        std::function<void(std::string_view)> writeOutputLine;
        // The desktop area the window may take; absent: its screen's available area.
        std::function<QRect()> availableArea;
        // The About alert; absent: it is not shown.
        Alerts* alerts = nullptr;
        // What the diagnostics copy is stamped with; absent: the system's wall clock.
        std::function<std::chrono::system_clock::time_point()> wallClock;
        // Screenshots and screen recordings; absent: their commands are disabled.
        std::shared_ptr<CaptureStudio> captureStudio;
        // Whether Shift is held at this moment; absent: the desktop's keyboard state.
        std::function<bool()> shiftHeld;
    };

    // What the telemetry panel shows.
    using TelemetrySnapshot = DeviceTelemetryPanel::TelemetrySnapshot;

    // Who starts a boot: the user's boots start with the retry count at 0.
    enum class BootOrigin { user, automatic };

    static constexpr Nanoseconds readyTimeout = std::chrono::seconds(60);
    static constexpr Nanoseconds retryPause = std::chrono::milliseconds(1200);
    static constexpr Nanoseconds wakeSettle = std::chrono::milliseconds(1500);
    // The restart count starts again once the mirror has shown frames this long.
    static constexpr Nanoseconds steadyMirror = std::chrono::seconds(10);
    // A ready engine whose control API has not answered for this long is taken for dead.
    static constexpr Nanoseconds engineAnswerLimit = std::chrono::seconds(5);
    // How often the mirror asks whether the phone is still there.
    static constexpr Nanoseconds livenessCheck = std::chrono::milliseconds(500);
    // A user's resize is corrected to the aspect once the edge has rested this long.
    static constexpr Nanoseconds resizeSettle = std::chrono::milliseconds(150);

    static std::shared_ptr<AppDelegate> create(AppArgs args, Dependencies dependencies);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The start-up sequence: settings, menu, local API, studio line, window, session observers,
    // agent, then the first boot or the onboarding. Main thread, once.
    void applicationDidFinishLaunching();
    // The shut-down sequence; only its first call does anything. Main thread.
    void applicationWillTerminate();

    // The API port: TESSARAY_API_PORT when it is a decimal integer from 1 to 65535, else the
    // command line's port.
    std::uint16_t apiPort() const;
    // The port P of the engine session (the engine listens on P + 1): the API port, so that
    // applications moved apart by TESSARAY_API_PORT never share an engine port; the command
    // line's when the API port is the last one.
    int sessionPort() const;
    // "http://127.0.0.1:" and the API port and "/web".
    std::string studioAddress() const;

    // Stores the state and writes it into the chrome. Main thread.
    void applyConnectionState(const ConnectionState& state);
    const ConnectionState& connectionState() const { return connectionState_; }
    TelemetrySnapshot telemetrySnapshot() const;

    // Window fitting. noteVideoSize runs on any thread; the others on the main thread.
    void noteVideoSize(int width, int height);
    void resizeWindowToVideo(bool anchorRight);
    // Lays the header's pill out for every text it takes beside `link` ("USB", "Network").
    void reserveHeaderTexts(const std::string& link);
    void applyMinSize();
    // The window's minimum size for the picture's aspect now.
    QSize minimumWindowSize() const;
    int narrowestContentWidth() const;

    // Session boot and recovery (any thread unless said).
    void boot(std::optional<std::string> udid);
    void boot(const DeviceInfo& device, BootOrigin origin);
    // A frame of boot `generation` is on screen; only the current boot's frames reveal.
    void revealMirrorIfNeeded(std::uint64_t generation);
    std::uint64_t currentGeneration() const;
    // Main thread.
    void showConnecting(const DeviceInfo& device);
    void handleEngineDeath(std::int32_t code);
    void installSessionHealthObservers();

    // The frame sources' side (AppDelegateVideo.cpp). One screen-capture frame of boot
    // `generation` from `capture` (null: no delivery-lag window and a rate of 0); the capture's
    // frame queue.
    void handleCapturedFrame(const PixelBuffer& frame, DeviceScreenCapture* capture, std::uint64_t generation);
    // One engine frame of boot `generation` from `reader`, acknowledged at once while the capture
    // is fresh and otherwise drawn. Null when that reader has been dropped: its ring went with it,
    // so the frame is neither drawn nor acknowledged. The reader's thread.
    void handleSlotFrame(const SlotFrame& frame, VideoSocketReader* reader, std::uint64_t generation);
    // The engine bound a ring: its size is noted, then the view binds it. The reader's thread.
    void handleRingBinding(const RingBinding& binding);
    // The screen capture's reports. Main thread.
    void captureBecameActive(const std::string& deviceName);
    // The road shown changed (FrameRouter::Road): the codec, the engine's rest and the watch for a
    // stale capture follow it. Main thread.
    void followCaptureRoad();
    // When the newest picture of the road shown came (0: none yet), on the main executor's clock:
    // screenshots and the agent take only a live one. Any thread.
    std::uint64_t shownPictureNs() const;
    void watchCaptureRoad();
    void followEngineRoad();
    void showRoadWhenConnected();
    void captureStalled();
    void captureRecovered(const std::string& deviceName);
    // The phone's connection ended: a revealed mirror stalls at once, and the pill is no longer
    // live, until its screen device is attached again. Main thread.
    void phoneConnectionEnded();
    // The status line and the header's figures, at most every 0.25 s; `latency` is the window of
    // the source that delivered the frame (null: figures of 0). Any thread.
    void updateStatus(const LatencyWindow* latency, std::string detail);
    const FrameRouter& frameRouter() const { return frameRouter_; }
    // The revealed mirror has had no frame and no answer from the phone for the stall bound: the
    // picture on screen is stale. Main thread.
    bool phoneStalled() const { return phoneStalled_; }
    Executor& mainExecutor() const { return *dependencies_.mainExecutor; }
    // Main thread.
    const std::string& codecLabel() const { return codecLabel_; }

    // The first-run flow of a launch without --udid (AppDelegateOnboarding.cpp): the permissions
    // gate while camera access is missing and the gate was never completed, the setup checklist
    // until it is left once, then the device picker, whose choice boots. Main thread.
    void beginOnboardingFlow();
    void showPermissionsGate();
    void showSetupChecklist();
    // Also where Choose device and a boot failure without an overlay lead.
    void showDevicePicker();

    // Counts as the boot's state, for the status and the tests.
    std::int64_t recoveryAttempt() const;
    std::int64_t engineRecoveryAttempt() const;
    bool didRevealMirror() const;
    std::shared_ptr<EngineSession> session() const;

    const AppArgs& args() const { return args_; }
    std::shared_ptr<ControlClient> control() const { return control_; }
    DeviceActionGate& deviceActionGate() { return deviceActionGate_; }

    // The window and its views; empty before the launch.
    MainWindow* window() const { return window_; }
    QWidget* contentView() const { return contentView_; }
    DeviceHubHeaderBar* headerBar() const { return headerBar_; }
    ControlCenterDock* dock() const { return dock_; }
    MirrorStageView* stage() const { return stage_; }
    FrameView* mirrorView() const { return mirrorView_; }
    StatusChip* status() const { return status_; }
    InfoBadge* deviceBadge() const { return deviceBadge_; }
    InfoBadge* linkBadge() const { return linkBadge_; }
    ConnectingOverlay* connecting() const { return connecting_; }
    AutomationSidebar* automationSidebar() const { return automationSidebar_; }
    PermissionsGateView* permissionsGate() const { return permissionsGate_; }
    SetupChecklistView* setupChecklist() const { return setupChecklist_; }
    DevicePickerView* picker() const { return picker_; }
    // The panels (AppDelegatePanels.cpp). Main thread. Each opens over the window's content unless
    // one of its kind is open already, and closes whichever other panel is open.
    void showSettings();
    void showPerformance();
    void showPrivacy();
    void showProviderSettings();
    // Closes whichever of them is open.
    void closePanels();
    // The About alert; its second button opens the privacy panel.
    void showAbout();
    // The mirror's health now, from the sources, the session and the settings.
    DiagnosticsReport makeDiagnostics() const;
    SettingsPanel* settingsPanel() const { return settingsPanel_; }
    PerformancePanel* performancePanel() const { return performancePanel_; }
    PrivacyPanel* privacyPanel() const { return privacyPanel_; }

    DeviceTelemetryPanel* telemetryPanel() const { return telemetryPanel_; }
    DeviceAPIPanel* apiPanel() const { return apiPanel_; }
    // The menu's command by its title ("Settings…", "Quit Tessaray"...); null for none.
    QAction* menuAction(const QString& title) const;
    QString windowTitle() const;

private:
    // What the boot task and the main thread share, under bootLock_.
    struct BootState {
        // Taken by every boot; work and exits of an older one change nothing.
        std::uint64_t generation = 0;
        std::optional<DeviceInfo> lastBootDevice;
        std::int64_t recoveryAttempt = 0;
        std::int64_t engineRecoveryAttempt = 0;
        bool didRevealMirror = false;
        // The boot got its engine ready; from then on the engine's exit is a death.
        bool engineReady = false;
        std::shared_ptr<EngineSession> session;
        std::optional<SpawnedTask<void>> task;
    };

    AppArgs args_;
    Dependencies dependencies_;
    std::shared_ptr<ControlClient> control_;
    DeviceActionGate deviceActionGate_;
    bool workflowPlaybackHoldsLease_ = false;
    // The engine publishes no video while the link and input stay up. Main thread.
    bool musicSafe_ = false;
    ConnectionState connectionState_;

    QPointer<MainWindow> window_;
    QPointer<QWidget> contentView_;
    QPointer<DeviceHubHeaderBar> headerBar_;
    QPointer<ControlCenterDock> dock_;
    QPointer<MirrorStageView> stage_;
    QPointer<RoundedFillView> bezel_;
    QPointer<RoundedFillView> rim_;
    QPointer<FrameView> mirrorView_;
    // The local API's streams as the view feeds them; absent without a local API.
    std::shared_ptr<MirrorStreamSink> streamSink_;
    QPointer<StatusChip> status_;
    QPointer<InfoBadge> deviceBadge_;
    QPointer<InfoBadge> linkBadge_;
    QPointer<ConnectingOverlay> connecting_;
    QPointer<AutomationSidebar> automationSidebar_;
    QPointer<PermissionsGateView> permissionsGate_;
    QPointer<SetupChecklistView> setupChecklist_;
    QPointer<DevicePickerView> picker_;
    QPointer<DeviceTelemetryPanel> telemetryPanel_;
    QPointer<DeviceAPIPanel> apiPanel_;
    QPointer<QWidget> pathBar_;
    QPointer<QWidget> workflowStrip_;
    std::shared_ptr<AgentPanelView> agentPanel_;
    QPointer<SettingsPanel> settingsPanel_;
    QPointer<PerformancePanel> performancePanel_;
    QPointer<PrivacyPanel> privacyPanel_;
    std::map<QString, QPointer<QAction>> menuActions_;
    // Which source's engine frames draw, and the status line's rate; on the main executor's clock.
    FrameRouter frameRouter_;
    // What arrives from the phone, on the same clock.
    PhoneLiveness phoneLiveness_;

    // The picture's shape, noted on the frame sources' threads.
    mutable std::mutex videoSizeLock_;
    WindowFitting::VideoSizeState videoSize_;
    // Main thread.
    std::string cachedDeviceName_ = "Tessaray";
    // The road shown: "rako3" for the engine's, "screen capture" for the capture's.
    std::string codecLabel_ = "rako3";
    // What draws the mirror's picture, named once the mirror view exists.
    std::string rendererName_ = "\u2014";
    bool liveUserResize_ = false;
    bool pendingOrientationResize_ = false;
    bool fullScreenSession_ = false;
    // The content size a re-fit asked for, so that its resize is not taken for the user's.
    std::optional<QSize> programmaticSize_;
    // The content size before the user's resize began.
    QSize sizeBeforeUserResize_;
    QSize lastWindowSize_;
    bool resizing_ = false;
    // The place and size the window had in each orientation (portrait, landscape) when the
    // picture last turned away from it, with the picture's aspect and the sidebar's width then:
    // a phone turned back finds the window where it was, as the user left it.
    struct PlaceBeforeTurn {
        QRect geometry;
        double aspect = 0;
        double sidebarWidth = 0;
    };
    std::optional<PlaceBeforeTurn> placeBeforeTurn_[2];
    // The orientation the window was last fitted to, and the picture's aspect and sidebar's
    // width then.
    bool fittedLandscape_ = false;
    double fittedAspect_ = 0;
    double fittedSidebarWidth_ = 0;
    Cancellable resizeSettleTimer_;
    Cancellable steadyMirrorTimer_;
    Cancellable livenessTimer_;
    // Due when the capture road's newest frame goes stale. Main thread.
    Cancellable captureRoadTimer_;
    bool captureRoadWatched_ = false;
    bool phoneStalled_ = false;
    std::vector<SleepWakeSource::ObserverId> sleepObservers_;
    bool terminated_ = false;

    // Shared with the boot task.
    mutable std::mutex bootLock_;
    BootState bootState_;

    AppDelegate(AppArgs args, Dependencies dependencies);

    // Start-up parts.
    void installMainMenu();
    void startLocalAPI();
    // The local API's providers, each holding the controller weakly (AppDelegateLocalAPI.cpp).
    LocalAPIService::Providers localAPIProviders();
    // The status route's dictionary. Main thread.
    nlohmann::json localAPIStatus() const;
    void buildWindow();
    void buildViewTree();
    void buildSidebar();
    // The sidebar's telemetry and API tabs (AppDelegateSidebar.cpp).
    void buildMonitorPanels(AutomationSidebar::TabViews& views);
    // The header's "Monitor & API" mode: the telemetry tab, or the API tab when the telemetry
    // tab is on screen already.
    void showMonitorTab();
    // Shows the tab, and the header's mode control moves to its mode, whichever command chose it.
    void showSidebarTab(AutomationSidebarTab tab);
    // What the status line, the dock and the header do when a recording ends, stopped or by
    // itself (AppDelegateCommands.cpp).
    CaptureStudio::StopCompletion recordingEndedHandler();
    // Opens the studio page in the browser; the status line gives the address when none opens it.
    void openStudio(const std::string& address);
    // The header's mode of a sidebar tab: both monitor tabs are "Monitor & API".
    static DeviceHubMode modeOf(AutomationSidebarTab tab);
    // The API panel follows the server's ready and stopped notices.
    void followLocalAPIState();
    void showLocalAPIState();
    void installViewCallbacks();
    void layoutContent();
    // The status chip and the two badges inside the mirror.
    void layoutMirrorChildren();
    // The figures that the header, the telemetry and the diagnostics show, from one place so that
    // they agree: the rate the view draws at, and the latency of the road the picture takes (the
    // capture's delivery lag while its frames are fresh, else the engine reader's).
    struct LiveFigures {
        double displayFps = 0;
        bool captureFresh = false;
        LatencyWindow::Snapshot latency;
        VideoSources::Figures sources;
    };
    LiveFigures liveFigures() const;
    // The header's pill with the live figures and the connection state; on every state change
    // and status update.
    void writeHeader();
    // A message on the status chip, shown for a while even after the mirror has been revealed.
    void showStatusMessage(const QString& message);
    // The periodic status line (AppDelegateVideo.cpp).
    void writeStatusLine(double p95, const std::string& detail);
    // Every livenessCheck from the launch to the shut-down: the stall of a revealed mirror
    // begins or ends (AppDelegateVideo.cpp).
    void checkPhoneLiveness();
    // The stall judged now: no frame and no phone answer for the stall bound, the phone's
    // connection ended, or an engine that does not answer (stopped, or silent past its answer
    // gap). Also before the local API reads the status or the control client, so that neither
    // lags the phone.
    void judgePhoneLiveness();

    // Commands of the chrome.
    void handleDockAction(const std::string& identifier);
    void handleHeaderQuickAction(const std::string& identifier);
    void toggleShowTouches();
    void releaseWorkflowPlaybackLease();
    // (AppDelegateCommands.cpp)
    void pasteMacClipboard();
    void takeScreenshot();
    void toggleRecording();
    // The dock and the header's record button follow whether a recording runs.
    void showRecording(bool recording);
    // Music-safe on or off on the phone and on the dock; the status text only when `announce`.
    void setMusicSafe(bool on, bool announce);
    // The beep and the status text of a phone action the gate refuses.
    void refusePhoneAction();
    // The recorder that the user's input feeds; null without workflows.
    MirrorRecorder* recorder() const;

    // Window events.
    void windowResized(QSize content);
    void windowStateChanged(Qt::WindowStates before, Qt::WindowStates after);
    void userResizeSettled();
    void followDockWidth();
    void sidebarCollapsedChanged(bool collapsed);
    WindowFitting::Geometry geometry() const;
    double mirrorAspect() const;
    bool isInFullScreen() const;
    int menuBarHeight() const;
    // The room the screen leaves for the window's content, in the window's content coordinates;
    // none when no screen is known.
    std::optional<Rect> availableContentArea() const;
    // `content` at the picture's aspect, no larger than the available area.
    Size limitedToScreen(Size content) const;
    // The window's content rectangle now, and the window geometry that puts `content` as much
    // inside the available area as it fits.
    Rect contentRect() const;
    QRect windowGeometryInside(Rect content) const;
    void applyVideoSize(const WindowFitting::NotedVideoSize& noted);

    // Boot parts.
    static Task<> bootChain(std::shared_ptr<AppDelegate> self, DeviceInfo device, std::uint64_t generation);
    void startBootTask(DeviceInfo device, BootOrigin origin);
    void postIfCurrent(std::uint64_t generation, std::function<void(AppDelegate&)> work);
    void presentBootFailure(const std::string& description, std::uint64_t generation);
    void engineExited(std::uint64_t generation, std::int32_t code);
    // The boot's engine stopped answering: it is killed and restarted like one that exited.
    void engineHung(const std::shared_ptr<EngineSession>& session, std::uint64_t generation);
    void hideConnecting(std::uint64_t generation);
    void sleepWakeChanged(SleepWakeSource::Transition transition);

    // Onboarding parts. True when the flow may go on; otherwise the gate is shown.
    bool passesPermissionsGate();
    CameraAuthorization& cameraAuthorization() const;
    // The flow's next view once the gate is behind it: the checklist until it is seen, then the picker.
    void showChecklistOrPicker();
    void stopSession();
};

}  // namespace tessaray

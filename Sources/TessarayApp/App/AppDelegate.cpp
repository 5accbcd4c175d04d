/*
 * Builds the mirror window and keeps it in step with the phone, from launch to shutdown.
 * applicationDidFinishLaunching() runs the steps in a fixed order, because later ones look up menu
 * actions and views that earlier ones made. Video sizes enter at noteVideoSize(), which updates
 * videoSize_ under videoSizeLock_ and posts the rest to the main executor, where applyVideoSize()
 * and resizeWindowToVideo() reshape the views and window. Manual input, workflow playback and
 * agent batches take turns through deviceActionGate_. Hooks handed to the modules and the local
 * API hold the controller weakly, so they do nothing or answer with an empty value once it is
 * gone.
 */
#include "TessarayApp/App/AppDelegate.h"

#include "ControlKit/PhoneLayoutFile.h"
#include "ControlKit/TessaraySettings.h"
#include "Platform/Desktop/Qt/Mnemonics.h"
#include "Support/Environment.h"
#include "Support/NumberText.h"
#include "Support/StderrLine.h"
#include "TessarayApp/App/LocalAPIStreamSink.h"
#include "TessarayApp/App/SessionTexts.h"
#include "TessarayApp/App/WindowInputGate.h"
#include "TessarayApp/Chrome/AutomationSidebar.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/ConnectingOverlay.h"
#include "TessarayApp/Chrome/ControlCenterDock.h"
#include "TessarayApp/Chrome/DeviceHubHeaderBar.h"
#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/InfoBadge.h"
#include "TessarayApp/Chrome/KeyEquivalentRouter.h"
#include "TessarayApp/Chrome/QtText.h"
#include "TessarayApp/Chrome/RoundedFillView.h"
#include "TessarayApp/Chrome/RoundedShadowView.h"
#include "TessarayApp/Chrome/StatusChip.h"
#include "TessarayApp/Chrome/WorkflowSidebarView.h"
#include "TessarayApp/Mirror/FrameView.h"
#include "TessarayApp/Mirror/GLMirrorRenderer.h"
#include "TessarayApp/Mirror/MirrorStageView.h"
#include "TessarayApp/Mirror/XkbKeymap.h"

#include <QApplication>
#include <QEvent>
#include <QMenuBar>
#include <QOpenGLWidget>
#include <QScreen>
#include <QVBoxLayout>

#include <charconv>
#include <cmath>
#include <limits>

namespace tessaray {

namespace {

// The constructor's message on standard error spells this number out in its text, so the two have
// to change together.
constexpr std::int64_t fallbackPort = 8090;
constexpr int dockHeight = ControlCenterDock::height;
constexpr int dockBottomMargin = 12;
constexpr int badgeInset = 10;

// A figure for the header: cut toward zero; what is not a finite number in the signed 64-bit range
// shows as 0.
std::string wholeNumber(double value) {
    // The bounds sit just inside the signed 64-bit range, which ends near 9.22e18, so the cast
    // below is always defined. The finite test comes first because a NaN would pass both
    // comparisons.
    if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18) return "0";
    // Truncation means a rate is never rounded up: 59.97 gives "59", and 0.9 gives "0".
    return decimalText(static_cast<std::int64_t>(std::trunc(value)));
}

// The pill's rate while the phone's picture stands still, connected or not.
constexpr std::string_view liveStillPicture = "Live · still";
constexpr std::string_view stillPicture = "still";
// The pill's link while there is no session.
constexpr std::string_view noSessionLink = "USB";

// What draws the mirror view's picture: its OpenGL surface and the driver behind it, or the
// processor, with the reason it was chosen. The view picks its renderer itself; an OpenGL one
// lays a QOpenGLWidget over it.
std::string mirrorRendererName(const FrameView& view) {
    // The child widget is the evidence that the view chose OpenGL, so this has to run after the
    // FrameView is constructed. The tests further down only find the reason for a choice already
    // made; they do not influence it.
    if (view.findChild<QOpenGLWidget*>()) return "OpenGL 3.3 \u00B7 " + GLMirrorRenderer::rendererName().toStdString();
    constexpr std::string_view raster = "Raster on the processor";
    // Asked for: no GL driver is loaded at all, so none is probed here either.
    if (Environment::get("TESSARAY_RENDERER") == "raster") return std::string(raster) + " (TESSARAY_RENDERER=raster)";
    if (QGuiApplication::platformName() == QStringLiteral("offscreen")) return std::string(raster) + " (offscreen display)";
    if (GLMirrorRenderer::isSupported() && GLMirrorRenderer::rastersInSoftware())
        return std::string(raster) + " (OpenGL is software: " + GLMirrorRenderer::rendererName().toStdString() + ")";
    // Reached when OpenGL is unsupported, and also when it is supported and not software but the
    // view still has no OpenGL child.
    return std::string(raster) + " (no OpenGL 3.3)";
}

// Calls `onResize` whenever the watched widget changes size.
class ResizeWatcher final : public QObject {
public:
    // The watched widget is also the parent, so the watcher is destroyed with it and nobody has to
    // keep or delete it. A callback that captures a raw pointer must therefore point at something
    // that outlives the widget.
    ResizeWatcher(QWidget* watched, std::function<void()> onResize) : QObject(watched), onResize_(std::move(onResize)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The filter runs before the widget's own resize handler, but the widget already has its
        // new size, so the callback may read width() and height(). Returning false lets the event
        // carry on to the widget.
        if (watched == parent() && event->type() == QEvent::Resize) onResize_();
        return false;
    }

private:
    std::function<void()> onResize_;
};

// The title is more than a label: installMainMenu() stores each action under it, and menuAction()
// finds the action by the exact same text, ellipsis character included.
struct MenuItem {
    const char* title;
    // Qt's key sequence with Ctrl as the command key; empty for none.
    const char* shortcut;
};

// The application menu's commands, separators as null titles. The Window menu repeats the
// commands from "Settings…" to "Performance…" with the same actions. Every tab of the sidebar has
// its item: a narrow header has no room for its modes.
const std::vector<MenuItem>& applicationMenuItems() {
    static const std::vector<MenuItem> items{
        {"About Tessaray", ""},
        {"Privacy & Security…", ""},
        {nullptr, nullptr},
        {"Settings…", "Ctrl+,"},
        {"Workflows", ""},
        {"AI Runs", ""},
        {"Telemetry", ""},
        {"API Studio", ""},
        {"AI Provider…", ""},
        {"Toggle Automation Sidebar", ""},
        {"Performance…", "Ctrl+P"},
        {nullptr, nullptr},
        {"Screenshot", "Ctrl+Shift+S"},
        {"Start/Stop Recording", "Ctrl+Shift+R"},
        {"Paste Desktop Clipboard", "Ctrl+Shift+V"},
        {"Toggle Show Touches", "Ctrl+Shift+T"},
        {nullptr, nullptr},
        {"Quit Tessaray", "Ctrl+Q"},
    };
    return items;
}

// Each entry must match a title in applicationMenuItems() character for character, since the
// Window menu is filled through menuAction(), which returns null for a title it does not know.
constexpr const char* windowMenuTitles[] = {"Settings…",    "Workflows",    "AI Runs",
                                            "Telemetry",    "API Studio",   "AI Provider…",
                                            "Toggle Automation Sidebar", "Performance…"};

}  // namespace

// Construction takes two steps because attach() needs a shared pointer to the controller, and
// neither that nor weak_from_this() is available while the constructor runs.
std::shared_ptr<AppDelegate> AppDelegate::create(AppArgs args, Dependencies dependencies) {
    std::shared_ptr<AppDelegate> app(new AppDelegate(std::move(args), std::move(dependencies)));
    if (const auto& video = app->dependencies_.video) video->attach(app, app->dependencies_.captureSystem);
    return app;
}

// Fills in a default for several dependencies that were left empty, so that the rest of the class
// can call them without testing. The control client starts with a provisional address;
// applicationDidFinishLaunching() replaces it once the port is settled.
AppDelegate::AppDelegate(AppArgs args, Dependencies dependencies)
    : args_(std::move(args)),
      dependencies_(std::move(dependencies)),
      control_(ControlClient::create("http://127.0.0.1:8080")),
      frameRouter_(dependencies_.mainExecutor ? dependencies_.mainExecutor->clock() : SystemClock::shared()),
      phoneLiveness_(dependencies_.mainExecutor ? dependencies_.mainExecutor->clock() : SystemClock::shared()) {
    // The top of the range is 65534 and not 65535 because the engine listens on the next port up.
    // The value is still a 64-bit integer here, so 70000 is caught and replaced before apiPort()
    // narrows it to 16 bits.
    if (args_.httpPort < 1 || args_.httpPort > 65534) {
        writeStderrLine("Tessaray: port " + decimalText(args_.httpPort) + " is out of range (1-65534); using 8090");
        args_.httpPort = fallbackPort;
    }
    videoSize_ = WindowFitting::VideoSizeState::forArguments(args_.width, args_.height);
    if (!dependencies_.devices) dependencies_.devices = DeviceDirectory::usbmux();
    if (!dependencies_.makeSession) dependencies_.makeSession = tunnelSessionFactory();
    // The device list shares the boot executor unless it was given one of its own, so this line
    // depends on the boot executor being set by the caller.
    if (!dependencies_.deviceListExecutor) dependencies_.deviceListExecutor = dependencies_.bootExecutor;
    if (!dependencies_.writeOutputLine) dependencies_.writeOutputLine = [](std::string_view) {};
}

// The shutdown may already have run; terminated_ makes the call here a no-op in that case. The
// window is deleted in the body, while the members still exist, because the resize watchers inside
// it call back through a raw pointer to the controller.
AppDelegate::~AppDelegate() {
    applicationWillTerminate();
    // The sources' frame callbacks reach the controller without owning it: whatever started
    // them since the shut-down, they end before it goes.
    if (dependencies_.video) dependencies_.video->stop();
    delete window_.data();
}

// The environment variable wins over the command line, and is read again at each call. Text that
// is empty, has trailing characters, overflows or lies outside 1 to 65535 falls through to the
// --web-port value: "9000" gives 9000, while "0", "90x" and "70000" all give args_.httpPort. A
// text such as "+-5" parses as -5 and is refused by the range test.
std::uint16_t AppDelegate::apiPort() const {
    if (const auto value = Environment::get("TESSARAY_API_PORT")) {
        int port = 0;
        const auto* end = value->data() + value->size();
        // A leading plus sign is part of a decimal integer (from_chars takes only the minus).
        const auto* begin = value->starts_with('+') ? value->data() + 1 : value->data();
        const auto [stop, error] = std::from_chars(begin, end, port);
        if (error == std::errc() && stop == end && port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
    }
    return static_cast<std::uint16_t>(args_.httpPort);
}

// The engine's port is this one plus one, so 65535 cannot serve as the base. With
// TESSARAY_API_PORT=65535 and the default command line, the API keeps 65535 while this returns
// 8090, which puts the engine on 8091.
int AppDelegate::sessionPort() const {
    const std::uint16_t api = apiPort();
    return api < 65535 ? api : static_cast<int>(args_.httpPort);
}

// Prefers the port the API service reports over the configured one, and falls back to the latter
// when there is no service.
std::string AppDelegate::studioAddress() const {
    const auto& api = dependencies_.neighbours.localAPI;
    return "http://127.0.0.1:" + decimalText(api ? api->port() : apiPort()) + "/web";
}

void AppDelegate::applicationDidFinishLaunching() {
    // Comes ahead of everything else because apiPort() and mirrorRendererName() read environment
    // variables further on.
    TessaraySettings::applyToEnvironment();
    // A simulated phone that follows the application's layout is given it now, and again whenever
    // the desktop's layout changes the layout guessed or matched, as a choice in Settings does.
    PhoneLayoutFile::publishIfChanged();
    XkbKeymap::watchDesktopLayout([] { PhoneLayoutFile::publishIfChanged(); });
    window_ = new MainWindow;
    // The menu must exist before buildWindow(), whose sizes include menuBarHeight(), and before
    // buildSidebar(), which enables some of its actions by title.
    installMainMenu();
    // Asks the capture system for the phone's screen before any session starts, so that it is
    // offered by the time the first attach looks; the answer itself is not needed here.
    if (dependencies_.captureSystem) DeviceScreenCapture::isAvailable(*dependencies_.captureSystem);
    if (const auto& api = dependencies_.neighbours.localAPI) {
        api->applyRemoteAccessSetting();
        followLocalAPIState();
        // The server is started before the window is built, so that isRunning() can be asked right
        // below and the address announced matches what is really served.
        startLocalAPI();
        // The studio is only announced where a server serves it: this instance's own, never the
        // address of whichever instance holds the port it could not take.
        if (args_.web && api->isRunning()) {
            dependencies_.writeOutputLine("==> Dez Evorir Ezizez active at " + studioAddress());
            if (args_.openWeb) openStudio(studioAddress());
        } else if (args_.web) {
            dependencies_.writeOutputLine("==> Dez Evorir Ezizez not served: port " + decimalText(api->port()) +
                                          " could not be listened on");
        }
    }
    buildWindow();
    checkPhoneLiveness();
    control_->setBaseURL("http://127.0.0.1:" + decimalText(sessionPort() + 1));
    buildViewTree();
    installViewCallbacks();
    if (const auto& workflows = dependencies_.neighbours.workflows) {
        // Both views come from buildSidebar(), which ran inside buildViewTree() above; wiring has
        // to wait until then.
        if (pathBar_ && workflowStrip_) {
            const std::weak_ptr<AppDelegate> weak = weak_from_this();
            WorkflowServices::Host host;
            host.isAgentRunActive = [weak] {
                const auto self = weak.lock();
                return self && self->dependencies_.neighbours.agent && self->dependencies_.neighbours.agent->isRunActive();
            };
            host.isPhoneConnected = [weak] {
                const auto self = weak.lock();
                return self && std::holds_alternative<ConnectionState::Connected>(self->connectionState_.value());
            };
            // The flag records that the sidebar's playback holds the gate. It is set after the
            // gate agrees, so a refused start leaves nothing for releaseWorkflowPlaybackLease() to
            // give back.
            host.beginWorkflowPlayback = [weak] {
                const auto self = weak.lock();
                if (!self || !self->deviceActionGate_.beginExclusive(DeviceActionGate::ExclusiveOwner::workflowPlayback))
                    return false;
                self->workflowPlaybackHoldsLease_ = true;
                return true;
            };
            host.releaseWorkflowPlaybackLease = [weak] {
                if (const auto self = weak.lock()) self->releaseWorkflowPlaybackLease();
            };
            host.showStatusMessage = [weak](const std::string& message) {
                if (const auto self = weak.lock()) self->showStatusMessage(QString::fromStdString(message));
            };
            host.control = [weak]() -> std::shared_ptr<ControlClient> {
                const auto self = weak.lock();
                return self ? self->control_ : nullptr;
            };
            host.touchMode = [weak] {
                const auto self = weak.lock();
                return self && self->mirrorView_ ? self->mirrorView_->touchMode() : TouchMap::Mode::portrait;
            };
            workflows->wireSidebar(pathBar_, workflowStrip_, std::move(host));
        }
        // The two numbers are the median and the 95th percentile in milliseconds. A pair of zeros
        // stands for a controller or mirror that is gone.
        workflows->setLatencyProvider([weak = weak_from_this()]() -> std::pair<double, double> {
            const auto self = weak.lock();
            if (!self || !self->mirrorView_) return {0, 0};
            const auto latency = self->mirrorView_->presentLatency().snapshot();
            return {latency.p50Ms, latency.p95Ms};
        });
    }
    // The first fit plans for the header as the pill's texts will make it.
    reserveHeaderTexts(std::string(noSessionLink));
    layoutContent();
    window_->show();
    window_->raise();
    window_->activateWindow();
    // buildWindow() chose its size before the header and sidebar existed, so its margins were the
    // defaults. Now that both are in place and the window is shown, the fit is repeated with their
    // real dimensions.
    resizeWindowToVideo(false);
    installSessionHealthObservers();
    if (const auto& agent = dependencies_.neighbours.agent) {
        const std::weak_ptr<AppDelegate> weak = weak_from_this();
        AgentServices::Host host;
        host.beginAgentBatch = [weak] {
            const auto self = weak.lock();
            return self && self->deviceActionGate_.beginExclusive(DeviceActionGate::ExclusiveOwner::agentBatch);
        };
        host.endAgentBatch = [weak] {
            if (const auto self = weak.lock()) self->deviceActionGate_.endExclusive(DeviceActionGate::ExclusiveOwner::agentBatch);
        };
        host.hasFreshCapture = [weak] {
            const auto self = weak.lock();
            return self && FrameRouter::isFresh(self->shownPictureNs(), self->mainExecutor().clock().now());
        };
        // Triggers the menu action instead of opening the settings directly, so the panel's button
        // and the menu item stay on one path. Without providers the action was never enabled, and
        // the hook returns before looking it up.
        host.showProviderSettings = [weak] {
            const auto self = weak.lock();
            if (!self || !self->dependencies_.neighbours.providers) return;
            if (QAction* action = self->menuAction(QStringLiteral("AI Provider…"))) action->trigger();
        };
        host.lastCaptureNs = [weak]() -> std::optional<std::uint64_t> {
            const auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->shownPictureNs();
        };
        host.isMirrorRevealed = [weak] {
            const auto self = weak.lock();
            return self && self->didRevealMirror();
        };
        host.mirrorView = [weak]() -> FrameView* {
            const auto self = weak.lock();
            return self ? self->mirrorView_.data() : nullptr;
        };
        host.window = [weak]() -> QWidget* {
            const auto self = weak.lock();
            return self ? self->window_.data() : nullptr;
        };
        host.showStatusMessage = [weak](const std::string& message) {
            if (const auto self = weak.lock()) self->showStatusMessage(qtText(message));
        };
        // The client is handed over as a shared pointer of its own, so the agent can keep using it
        // without keeping the controller alive.
        host.control = control_;
        // The panel receives a copy of the host and configure() takes the original, so the move
        // has to come last. A missing panel does not stop the service from being created.
        if (agentPanel_) agent->wirePanel(*agentPanel_, host);
        agent->configure(std::move(host));
    }
    // Runs a second time now that the views and the agent service exist: the gate slots and the
    // providers are built and installed anew. Code added to startLocalAPI() must therefore
    // tolerate being run twice.
    if (dependencies_.neighbours.localAPI) startLocalAPI();
    if (args_.udid) {
        boot(args_.udid);
    } else {
        beginOnboardingFlow();
    }
}

// Installs the gate slots and providers before calling start(), so that on the first run the
// server has them from its first request. Begin slots return whether the gate granted the action;
// end slots return whether the controller still existed to take the lease back, not whether a
// lease was held.
void AppDelegate::startLocalAPI() {
    const auto& api = dependencies_.neighbours.localAPI;
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    LocalAPIService::GateSlots gateSlots;
    gateSlots.beginControlAction = [weak] {
        const auto self = weak.lock();
        return self && self->deviceActionGate_.acquireManualLease();
    };
    gateSlots.endControlAction = [weak] {
        const auto self = weak.lock();
        if (!self) return false;
        self->deviceActionGate_.releaseManualLease();
        return true;
    };
    // This lease is not noted in workflowPlaybackHoldsLease_. A call to
    // releaseWorkflowPlaybackLease() with that flag clear therefore leaves a playback begun
    // through the API in possession of the gate, and endWorkflowPlayback below is what returns it.
    gateSlots.beginWorkflowPlayback = [weak] {
        const auto self = weak.lock();
        return self && self->deviceActionGate_.beginExclusive(DeviceActionGate::ExclusiveOwner::workflowPlayback);
    };
    gateSlots.endWorkflowPlayback = [weak] {
        const auto self = weak.lock();
        if (!self) return false;
        self->deviceActionGate_.endExclusive(DeviceActionGate::ExclusiveOwner::workflowPlayback);
        return true;
    };
    gateSlots.allowsManualInput = [weak] {
        const auto self = weak.lock();
        return self && self->deviceActionGate_.allowsManualInput();
    };
    api->installHandlers(std::move(gateSlots));
    api->installProviders(localAPIProviders());
    api->start(apiPort());
}

// Creates every action disabled and stores it by title, then enables those whose handler is
// available here. The sidebar's items wait for buildSidebar(), and an item whose module is absent
// keeps its place in the menu but stays grey.
void AppDelegate::installMainMenu() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Turns a member function into a menu handler that holds the controller weakly. The explicit
    // get() is needed because shared_ptr has no operator for calling through a member pointer.
    const auto command = [weak](void (AppDelegate::*member)()) {
        return [weak, member] {
            if (const auto self = weak.lock()) (self.get()->*member)();
        };
    };
    QMenuBar* bar = window_->menuBar();
    // Linux shows no application name in its menu bar, so the application menu carries it.
    QMenu* applicationMenu = bar->addMenu(QStringLiteral("Tessaray"));
    for (const auto& item : applicationMenuItems()) {
        if (!item.title) {
            applicationMenu->addSeparator();
            continue;
        }
        // Qt reads an ampersand in an action's text as the mark of a mnemonic, so "Privacy &
        // Security…" has to be escaped to show as written. The map below keeps the unescaped
        // title, which is what lookups must use.
        auto* action = new QAction(Mnemonics::escaped(QString::fromUtf8(item.title)), window_);
        if (*item.shortcut) action->setShortcut(QKeySequence(QString::fromUtf8(item.shortcut)));
        // Commands whose subsystem this build lacks stay disabled; the others are enabled below.
        action->setEnabled(false);
        applicationMenu->addAction(action);
        menuActions_.emplace(QString::fromUtf8(item.title), action);
    }
    QMenu* windowMenu = bar->addMenu(QStringLiteral("Window"));
    // The same QAction objects go into both menus, so enabling one enables both places, and a
    // shortcut belongs to a single action instead of two that would be ambiguous.
    for (const char* title : windowMenuTitles) windowMenu->addAction(menuAction(QString::fromUtf8(title)));

    // The title has to be one that the loop above stored, since the action is used without a null
    // test. The window is the connection's context, which ends the connection when the window is
    // destroyed.
    const auto enable = [this](const char* title, std::function<void()> handler) {
        QAction* action = menuAction(QString::fromUtf8(title));
        action->setEnabled(true);
        QObject::connect(action, &QAction::triggered, window_, std::move(handler));
    };
    enable("Toggle Show Touches", command(&AppDelegate::toggleShowTouches));
    enable("About Tessaray", command(&AppDelegate::showAbout));
    enable("Privacy & Security…", command(&AppDelegate::showPrivacy));
    enable("Settings…", command(&AppDelegate::showSettings));
    enable("Performance…", command(&AppDelegate::showPerformance));
    enable("Paste Desktop Clipboard", command(&AppDelegate::pasteMacClipboard));
    if (dependencies_.captureStudio) {
        enable("Screenshot", command(&AppDelegate::takeScreenshot));
        enable("Start/Stop Recording", command(&AppDelegate::toggleRecording));
        dependencies_.captureStudio->setOnRecordingEnded(recordingEndedHandler());
    }
    // Sends the windows a close event instead of ending the event loop outright, so quitting from
    // the menu takes the same road as closing the window.
    enable("Quit Tessaray", [] { QApplication::closeAllWindows(); });
    if (dependencies_.neighbours.providers) {
        enable("AI Provider…", command(&AppDelegate::showProviderSettings));
    }
}

// Returns null for an unknown title, which a caller has to rule out before using the result unless
// the title is one of the fixed ones.
QAction* AppDelegate::menuAction(const QString& title) const {
    const auto found = menuActions_.find(title);
    return found == menuActions_.end() ? nullptr : found->second.data();
}

QString AppDelegate::windowTitle() const { return window_ ? window_->windowTitle() : QString(); }

// Gives the window a provisional size and its callbacks before any child view exists. geometry()
// sees neither header nor sidebar at this point and returns its defaults.
void AppDelegate::buildWindow() {
    window_->setWindowTitle(QStringLiteral("Tessaray"));
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, Colors::windowBackground());
    window_->setPalette(palette);
    window_->setAutoFillBackground(true);
    // Closing hides the window but must not delete it, because the destructor deletes it and other
    // methods may still reach it until then.
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    new KeyEquivalentRouter(window_);
    window_->onResized = [weak = weak_from_this()](QSize size) {
        if (const auto self = weak.lock()) self->windowResized(size);
    };
    window_->onWindowStateChanged = [weak = weak_from_this()](Qt::WindowStates before, Qt::WindowStates after) {
        if (const auto self = weak.lock()) self->windowStateChanged(before, after);
    };

    contentView_ = new QWidget(window_);
    contentView_->setAutoFillBackground(true);
    contentView_->setPalette(palette);
    window_->setCentralWidget(contentView_);
    // This can fire before buildViewTree() has run; layoutContent() returns early until the header
    // exists.
    new ResizeWatcher(contentView_, [this] { layoutContent(); });

    const auto content = limitedToScreen(geometry().contentSize(Size{args_.width, args_.height}));
    // The larger of two needs wins: a mirror 200 wide with the margins beside it, or the width of
    // the dock with the same margins.
    const int minimumWidth = std::max(200 + static_cast<int>(geometry().horizontalChrome()), narrowestContentWidth());
    window_->setMinimumSize(minimumWidth, 360 + static_cast<int>(std::ceil(geometry().verticalChrome(minimumWidth))) + menuBarHeight());
    // The window takes no less than its minimum: a smaller size asked for comes back as that.
    const QSize windowSize = QSize(static_cast<int>(std::lround(content.width)),
                                   static_cast<int>(std::lround(content.height)) + menuBarHeight())
                                 .expandedTo(window_->minimumSize());
    // Recorded before the resize so that windowResized() can tell the application's own size from
    // one the user dragged to.
    programmaticSize_ = windowSize;
    window_->resize(windowSize);
    if (const QScreen* screen = window_->screen()) {
        const QRect available = screen->availableGeometry();
        window_->move(available.center() - QPoint(windowSize.width() / 2, windowSize.height() / 2));
    }
    lastWindowSize_ = windowSize;
}

// Nests the views from the outside in: the content view holds the stage, the stage holds the
// bezel, and the bezel holds the mirror with the rim above it. The status line and both badges are
// children of the mirror, and move with it. The header is created after the stage and the dock, an
// order layoutContent() relies on.
void AppDelegate::buildViewTree() {
    // Takes a copy under the lock and lets go of it before any view is built, so noteVideoSize()
    // never waits for widget construction.
    const WindowFitting::VideoSizeState shape = [this] {
        std::lock_guard lock(videoSizeLock_);
        return videoSize_;
    }();
    stage_ = new MirrorStageView(contentView_);
    stage_->aspect = shape.mirrorAspect;
    stage_->bezelPad = 2.5;
    dock_ = new ControlCenterDock(contentView_);
    headerBar_ = new DeviceHubHeaderBar(contentView_);
    // The bar grows when its pill needs two lines: the stage moves down with it.
    new ResizeWatcher(headerBar_, [this] { layoutContent(); });

    bezel_ = new RoundedFillView(stage_);
    bezel_->setCornerRadius(26);
    bezel_->setFill(QColor::fromRgbF(0.04f, 0.04f, 0.04f));
    bezel_->setBorder(1.25, Colors::white(0.32));
    stage_->bezel = bezel_.data();

    FrameView::Dependencies view;
    // A click or key made while the engine does not answer would reach the phone late, when it
    // answers again: it is dropped, and the status line says so.
    view.control = std::make_shared<WindowInputGate>(
        control_,
        [weak = weak_from_this()] {
            const auto self = weak.lock();
            // Without an engine session there is no engine to be late: the input takes its road
            // and fails there as before.
            const auto current = self ? self->session() : nullptr;
            return !current || current->isAlive();
        },
        [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->showStatusMessage(QString::fromUtf8(SessionTexts::windowInputDropped.data(),
                                                                                   static_cast<int>(SessionTexts::windowInputDropped.size())));
        });
    view.recorder = dependencies_.neighbours.workflows ? dependencies_.neighbours.workflows->recorder() : nullptr;
    view.beeper = dependencies_.beeper;
    view.clock = &mainExecutor().clock();
    view.mainQueue = dependencies_.mainExecutor.get();
    mirrorView_ = new FrameView(std::move(view), bezel_);
    mirrorView_->setRoundedCorners(23, bezel_->fill());
    // Asked once, right after the view has picked its renderer, and kept for telemetrySnapshot().
    rendererName_ = mirrorRendererName(*mirrorView_);
    // The mirror covers the bezel's inside with its own pixels, so a new picture paints nothing
    // of the shadow.
    new RoundedShadowView({26, 18, QPointF(0, 4), Colors::black(0.4)}, bezel_->fill(), bezel_, mirrorView_);
    if (const auto& api = dependencies_.neighbours.localAPI) {
        // The sink is created just when there is a local API to stream to; otherwise the mirror
        // has none. It is given the H.264 module as well.
        streamSink_ = std::make_shared<LocalAPIStreamSink>(api, dependencies_.neighbours.h264);
        mirrorView_->setStreamSink(streamSink_);
    }
    rim_ = new RoundedFillView(bezel_);
    rim_->setCornerRadius(24);
    rim_->setBorder(0.5, Colors::black(0.55));
    // The rim is created after the mirror and so lies on top of it. Without this attribute it
    // would take the clicks meant for the phone.
    rim_->setAttribute(Qt::WA_TransparentForMouseEvents);
    stage_->rim = rim_.data();
    stage_->metalView = mirrorView_.data();

    status_ = new StatusChip(mirrorView_, dependencies_.mainExecutor.get());
    status_->setText(QStringLiteral("waiting for device…"));
    deviceBadge_ = new InfoBadge(mirrorView_);
    deviceBadge_->set(QStringLiteral("iphone"), QStringLiteral("Tessaray"), QStringLiteral("Application Tessaray — miroir iPhone"));
    linkBadge_ = new InfoBadge(mirrorView_);
    linkBadge_->set(QStringLiteral("cable.connector"), QStringLiteral("USB · pick a phone"),
                    QStringLiteral("Connexion USB — choisir un iPhone"));
    // The badges and the status line are placed by hand, not by a Qt layout, so each new mirror
    // size has to place them again.
    new ResizeWatcher(mirrorView_, [this] { layoutMirrorChildren(); });
    buildSidebar();
    stage_->lower();
}

// Places the link badge at the right, the device badge in what is left, and the status line at the
// bottom. For a mirror 340 wide and a link badge of 120, the link starts at 340 - 10 - 120 = 210
// and the device badge may take 210 - 8 - 10 = 192, so it ends at 202, eight short of the link.
// With the link hidden it may take 320.
void AppDelegate::layoutMirrorChildren() {
    if (!mirrorView_ || !status_ || !linkBadge_ || !deviceBadge_) return;
    const int width = mirrorView_->width();
    const int inner = std::max(0, width - 2 * badgeInset);
    // Heights follow the texts' fonts; the status line takes the lines its text needs.
    const int statusHeight = status_->heightForWidth(inner);
    status_->setGeometry(badgeInset, mirrorView_->height() - badgeInset - statusHeight, inner, statusHeight);
    const QSize link = linkBadge_->sizeHint();
    const int linkWidth = std::min(link.width(), inner);
    const int linkX = width - badgeInset - linkWidth;
    linkBadge_->setGeometry(linkX, badgeInset, linkWidth, link.height());
    // The device badge ends at least 8 points before the link badge.
    const int deviceLimit = (linkBadge_->isVisibleTo(mirrorView_) ? linkX - 8 : width - badgeInset) - badgeInset;
    const QSize device = deviceBadge_->sizeHint();
    // In a very narrow mirror the limit can fall below zero. The inner maximum keeps the clamp's
    // upper bound at or above its lower one, which std::clamp requires, and the badge shrinks to
    // nothing.
    deviceBadge_->setGeometry(badgeInset, badgeInset, std::clamp(device.width(), 0, std::max(0, deviceLimit)), device.height());
}

// Collects a view from each module that is present and hosts them in one sidebar; an absent module
// leaves its view null. When it returns early, the sidebar's menu items stay disabled and
// geometry() reserves no width for a sidebar.
void AppDelegate::buildSidebar() {
    AutomationSidebar::TabViews views;
    if (const auto& workflows = dependencies_.neighbours.workflows) {
        pathBar_ = workflows->makePathBar();
        workflowStrip_ = workflows->makeWorkflowStrip();
        views.workflow = new WorkflowSidebarView(pathBar_, workflowStrip_);
    }
    if (const auto& agent = dependencies_.neighbours.agent) {
        agentPanel_ = agent->makePanel();
        if (agentPanel_) {
            agentPanel_->useEmbeddedPresentation();
            // Keeps the panel from polling until the sidebar reports that it is on show, through
            // onAgentPresentationChanged below.
            agentPanel_->setPresentationActive(false);
            views.aiRuns = agentPanel_->widget();
        }
    }
    buildMonitorPanels(views);
    // Without any tool to host there is no sidebar.
    if (!views.workflow && !views.aiRuns && !views.telemetry && !views.apiStudio) return;
    automationSidebar_ = new AutomationSidebar(views, contentView_);
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    automationSidebar_->onCollapsedChanged = [weak](bool collapsed) {
        if (const auto self = weak.lock()) self->sidebarCollapsedChanged(collapsed);
    };
    // Carries the choice from the sidebar to the header. The opposite direction, from the header's
    // modes to the tabs, is connected in installViewCallbacks().
    automationSidebar_->onTabSelected = [weak](AutomationSidebarTab tab) {
        const auto self = weak.lock();
        if (self && self->headerBar_) self->headerBar_->setCurrentMode(modeOf(tab));
    };
    automationSidebar_->onAgentPresentationChanged = [weak](bool active) {
        const auto self = weak.lock();
        if (self && self->agentPanel_) self->agentPanel_->setPresentationActive(active);
    };
    if (agentPanel_) {
        // The panel lives inside the sidebar, so closing it folds the sidebar instead of
        // destroying anything.
        agentPanel_->onClose = [weak] {
            const auto self = weak.lock();
            if (self && self->automationSidebar_) self->automationSidebar_->setCollapsed(true);
        };
    }
    const auto enableTab = [this, weak](const char* title, AutomationSidebarTab tab) {
        // A tab without a view keeps its menu item as installMainMenu() left it, disabled.
        if (!automationSidebar_->offers(tab)) return;
        QAction* action = menuAction(QString::fromUtf8(title));
        action->setEnabled(true);
        QObject::connect(action, &QAction::triggered, window_, [weak, tab] {
            const auto self = weak.lock();
            if (self) self->showSidebarTab(tab);
        });
    };
    enableTab("Workflows", AutomationSidebarTab::workflow);
    enableTab("AI Runs", AutomationSidebarTab::aiRuns);
    enableTab("Telemetry", AutomationSidebarTab::telemetry);
    enableTab("API Studio", AutomationSidebarTab::apiStudio);
    QAction* toggle = menuAction(QStringLiteral("Toggle Automation Sidebar"));
    toggle->setEnabled(true);
    QObject::connect(toggle, &QAction::triggered, window_, [weak] {
        const auto self = weak.lock();
        if (self && self->automationSidebar_) self->automationSidebar_->toggleCollapsed();
    });
}

// Connects what the user does in the mirror, the dock and the header to the controller. All three
// are used without a null test, so buildViewTree() must have run.
void AppDelegate::installViewCallbacks() {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The gate is asked at the time of the input and not cached, so a playback or agent batch that
    // has just begun shuts out manual control at once.
    mirrorView_->manualControlAllowed = [weak] {
        const auto self = weak.lock();
        return self && self->deviceActionGate_.allowsManualInput();
    };
    mirrorView_->isLiveResizing = [weak] {
        const auto self = weak.lock();
        return self && self->liveUserResize_;
    };
    mirrorView_->showStatusMessage = [weak](const std::string& message) {
        if (const auto self = weak.lock()) self->showStatusMessage(QString::fromStdString(message));
    };
    dock_->onAction = [weak](const std::string& identifier) {
        if (const auto self = weak.lock()) self->handleDockAction(identifier);
    };
    headerBar_->onModeSelected = [weak](DeviceHubMode mode) {
        const auto self = weak.lock();
        if (!self || !self->automationSidebar_) return;
        switch (mode) {
        // Choosing the stage changes nothing in the sidebar; it is neither folded nor moved to
        // another tab.
        case DeviceHubMode::stage: break;
        case DeviceHubMode::workflows: self->showSidebarTab(AutomationSidebarTab::workflow); break;
        case DeviceHubMode::aiAgent: self->showSidebarTab(AutomationSidebarTab::aiRuns); break;
        case DeviceHubMode::telemetry: self->showMonitorTab(); break;
        }
    };
    headerBar_->onQuickAction = [weak](const std::string& identifier) {
        if (const auto self = weak.lock()) self->handleHeaderQuickAction(identifier);
    };
    // These buttons follow the same condition as the Screenshot and recording items in the menu,
    // so both places offer the same commands.
    for (const char* identifier : {"screenshot", "record"})
        headerBar_->quickButton(identifier)->setEnabled(dependencies_.captureStudio != nullptr);
    headerBar_->quickButton("open_web")->setEnabled(dependencies_.neighbours.localAPI != nullptr);
}

// Places the header at the top, the sidebar at the right below it, the dock at the bottom and the
// stage in between. For a content view 900 high, a dock of 60 and a stage starting at 70, the dock
// goes to 900 - 12 - 60 = 828 and the stage gets 828 - 8 - 70 = 750.
void AppDelegate::layoutContent() {
    // The header is built after the stage and the dock, so finding it here means that those two
    // exist as well; they are not tested again.
    if (!contentView_ || !headerBar_) return;
    const int width = contentView_->width();
    const int height = contentView_->height();
    const auto chrome = geometry();
    const int sidebarWidth = static_cast<int>(chrome.sidebarWidth);
    // Taller than usual with taller fonts or a pill of two lines: the stage starts below it all the
    // same. The height it takes at this width, not the one it has: placing the bar lays it out
    // again, and a bar that changes its lines there places the rest itself before this goes on.
    const int headerHeight = headerBar_->heightAt(width);
    headerBar_->setGeometry(0, 0, width, headerHeight);
    if (automationSidebar_) automationSidebar_->setGeometry(width - sidebarWidth, headerHeight, sidebarWidth, height - headerHeight);
    const int stageX = static_cast<int>(WindowFitting::Geometry::sidePad);
    const int stageY = headerHeight + static_cast<int>(WindowFitting::Geometry::headerGap);
    const int stageWidth = std::max(0, width - static_cast<int>(chrome.horizontalChrome()));
    const int dockY = height - dockBottomMargin - dockHeight;
    const int stageHeight = std::max(0, dockY - 8 - stageY);
    stage_->setGeometry(stageX, stageY, stageWidth, stageHeight);
    dock_->setGeometry(stageX, dockY, stageWidth, dockHeight);
    // The overlay is a sibling of the views placed above and has to stay on top of them while it
    // covers the connection steps.
    if (connecting_) connecting_->raise();
}

// Stores the state first, because writeHeader() reads it back from connectionState_. Each view is
// tested on its own: a state can arrive when the overlay is absent, and the remaining views are
// still brought up to date.
void AppDelegate::applyConnectionState(const ConnectionState& state) {
    connectionState_ = state;
    // Like the periodic line: it waits while a message shows.
    if (status_) status_->setLine(QString::fromStdString(state.title()));
    if (linkBadge_) {
        const auto badge = state.linkBadge();
        linkBadge_->set(QString::fromStdString(badge.symbol), QString::fromStdString(badge.text),
                        QStringLiteral("État de la connexion — ") + QString::fromStdString(badge.text));
        // The new text changes the width the link badge wants, and with it the room left for the
        // device badge.
        layoutMirrorChildren();
    }
    if (connecting_) {
        connecting_->titleLabel()->setText(QString::fromStdString(state.title()));
        QStringList lines;
        for (const auto line : state.stepLines()) lines.push_back(qtText(line));
        connecting_->stepsLabel()->setText(lines.join(QLatin1Char('\n')));
        if (const auto* failed = std::get_if<ConnectionState::Failed>(&state.value())) {
            std::vector<QString> steps;
            for (const auto line : ConnectionState::lines(ConnectionState::StepList::failed)) steps.push_back(qtText(line));
            connecting_->showFailed(QString::fromStdString(failed->message), QString::fromStdString(failed->detail), steps);
        }
    }
    writeHeader();
}

// Gathers the figures once for both the header and the telemetry, so the two agree on rate and
// latency.
AppDelegate::LiveFigures AppDelegate::liveFigures() const {
    LiveFigures figures;
    if (dependencies_.video) figures.sources = dependencies_.video->figures();
    figures.displayFps = mirrorView_ ? mirrorView_->fps() : 0;
    figures.captureFresh = FrameRouter::isFresh(frameRouter_.lastCaptureNs(), mainExecutor().clock().now());
    // The latency has to describe the road the pictures take now: the delivery lag of the screen
    // capture while that is fresh, otherwise the latency of the reader.
    figures.latency = figures.captureFresh ? figures.sources.captureDeliveryLag : figures.sources.readerLatency;
    // A stalled phone sends nothing: the frozen picture has no rate.
    if (phoneStalled_) {
        figures.displayFps = 0;
        figures.sources.captureFps = 0;
        figures.sources.captureStalled = true;
    }
    return figures;
}

// Called again with each header update because the link's name may have changed with the session.
// For the link "USB" it reserves room for "USB · Live · still", "USB · still" and "USB · 120 FPS".
void AppDelegate::reserveHeaderTexts(const std::string& link) {
    if (!headerBar_) return;
    // Every form the pill's texts take for this link, so that the pill keeps its lines, and the
    // picture its place, while the phone goes away and comes back.
    const QString linkText = QString::fromStdString(link + " · ");
    headerBar_->reservePillTexts({linkText + qtText(liveStillPicture), linkText + qtText(stillPicture), linkText + QStringLiteral("120 FPS")},
                                 {QStringLiteral("9999ms")});
}

void AppDelegate::writeHeader() {
    if (!headerBar_) return;
    const LiveFigures figures = liveFigures();
    const auto current = session();
    const std::string link = current ? current->device().connectionType : std::string(noSessionLink);
    // The pill follows the connection state: green and "Live" only while connected. A picture
    // that still comes while the tunnel reopens is no live phone the user can drive.
    const bool connected = std::holds_alternative<ConnectionState::Connected>(connectionState_.value());
    // A still phone's repeated pictures are not drawn, so the drawing rate falls to 0 while its
    // capture is alive: the pill says so instead of a rate that reads as a dead phone.
    const bool still = figures.captureFresh && figures.displayFps < 1;
    const std::string rate = still ? std::string(connected ? liveStillPicture : stillPicture)
                                   : wholeNumber(figures.displayFps) + " FPS";
    reserveHeaderTexts(link);
    headerBar_->deviceNameLabel()->setText(QString::fromStdString(cachedDeviceName_));
    headerBar_->linkBadgeLabel()->setText(QString::fromStdString(link + " · " + rate));
    headerBar_->latencyChipLabel()->setText(QString::fromStdString(wholeNumber(figures.latency.p95Ms) + "ms"));
    headerBar_->statusDotView()->setFill(connected ? Colors::systemGreen() : Colors::systemOrange());
}

void AppDelegate::showStatusMessage(const QString& message) {
    if (status_) status_->showMessage(message);
}

// Takes one consistent reading for the monitor. The lock covers just the video size and is
// released before the session and the API are asked.
AppDelegate::TelemetrySnapshot AppDelegate::telemetrySnapshot() const {
    TelemetrySnapshot snapshot;
    const LiveFigures figures = liveFigures();
    snapshot.fps = figures.displayFps;
    snapshot.latencyMs = figures.latency.p95Ms;
    {
        std::lock_guard lock(videoSizeLock_);
        // Until a video size has been noted, 390 by 844 is reported, so a reader never receives a
        // zero dimension.
        snapshot.width = videoSize_.lastVideoSize.width > 0 ? videoSize_.lastVideoSize.width : 390;
        snapshot.height = videoSize_.lastVideoSize.height > 0 ? videoSize_.lastVideoSize.height : 844;
    }
    const auto current = session();
    snapshot.connectionLink = current ? current->device().connectionType : "USB usbmux";
    snapshot.keyboardLayout = std::string(TessaraySettings::rawValue(TessaraySettings::keyboardMode()));
    if (const auto& api = dependencies_.neighbours.localAPI) {
        // The service's own port is reported when there is one; without a service the configured
        // port is shown together with a false running state.
        snapshot.apiPort = api->port();
        snapshot.apiRunning = api->isRunning();
    } else {
        snapshot.apiPort = apiPort();
        snapshot.apiRunning = false;
    }
    snapshot.codec = codecLabel_;
    snapshot.renderer = rendererName_;
    // The stall is appended to the codec text of this snapshot alone. codecLabel_ stays as it is,
    // so the note disappears by itself when the phone answers again.
    if (phoneStalled_) snapshot.codec += " · " + std::string(SessionTexts::stalledCondition);
    return snapshot;
}

// Safe to call repeatedly: it ends the exclusive hold once and then does nothing until the next
// granted playback. Both the workflow module and the shutdown call it, and either may come first.
void AppDelegate::releaseWorkflowPlaybackLease() {
    if (!workflowPlaybackHoldsLease_) return;
    workflowPlaybackHoldsLease_ = false;
    deviceActionGate_.endExclusive(DeviceActionGate::ExclusiveOwner::workflowPlayback);
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    // Set before any work, so a call that arrives during the shutdown, or later from the
    // destructor, returns at once.
    terminated_ = true;
    // Playback is cancelled before its lease is released; in the other order the gate would be
    // open to others while playback could still be acting on the phone.
    if (dependencies_.neighbours.workflows) dependencies_.neighbours.workflows->cancelPlayback();
    releaseWorkflowPlaybackLease();
    if (dependencies_.neighbours.localAPI) dependencies_.neighbours.localAPI->stop();
    if (dependencies_.sleepWake) {
        for (const auto id : sleepObservers_) dependencies_.sleepWake->removeObserver(id);
    }
    sleepObservers_.clear();
    resizeSettleTimer_.cancel();
    steadyMirrorTimer_.cancel();
    livenessTimer_.cancel();
    captureRoadTimer_.cancel();
    // By now the API has been stopped and the timers cancelled, so neither starts new work on the
    // session being taken down. The video sources follow the session.
    stopSession();
    if (picker_) picker_->stopPolling();
    if (dependencies_.video) dependencies_.video->stop();
}

// Window fitting.

namespace {

// The stage is never narrower than the dock below it, which spans the stage's width.
int narrowestContentWidthFor(const WindowFitting::Geometry& chrome) {
    // Takes the margins as a parameter because geometry() itself calls this; asking for geometry()
    // here would recurse without end. Rounding up keeps a fractional margin from costing the dock
    // a pixel.
    return ControlCenterDock::narrowestWidth() + static_cast<int>(std::ceil(chrome.horizontalChrome()));
}

}  // namespace

// Describes the space around the mirror as it is at this moment: it is computed anew at each call,
// so a result kept across a sidebar change is out of date.
WindowFitting::Geometry AppDelegate::geometry() const {
    WindowFitting::Geometry chrome;
    if (automationSidebar_)
        chrome.sidebarWidth = automationSidebar_->isCollapsed() ? AutomationSidebar::collapsedWidth : AutomationSidebar::expandedWidth;
    // The window is never narrower than its dock needs, and neither is the header.
    const int narrowest = narrowestContentWidthFor(chrome);
    if (headerBar_)
        chrome.headerHeightAt = [header = QPointer<DeviceHubHeaderBar>(headerBar_), narrowest](double contentWidth) {
            return header ? static_cast<double>(header->heightAt(std::max(narrowest, static_cast<int>(std::lround(contentWidth)))))
                          : WindowFitting::Geometry::usualHeaderHeight;
        };
    return chrome;
}

// Returns a copy taken under the lock, which must not be held by the caller: the mutex would be
// locked twice.
double AppDelegate::mirrorAspect() const {
    std::lock_guard lock(videoSizeLock_);
    return videoSize_.mirrorAspect;
}

bool AppDelegate::isInFullScreen() const { return window_ && window_->isFullScreen(); }

// The height the menu takes inside the window, which converts between window and content sizes. A
// native menu bar is drawn by the desktop and takes none. The size hint is used because it does
// not depend on the bar having been laid out.
int AppDelegate::menuBarHeight() const {
    if (!window_) return 0;
    const QWidget* bar = window_->menuWidget();
    if (!bar || bar->isHidden()) return 0;
    if (const auto* menuBar = qobject_cast<const QMenuBar*>(bar); menuBar && menuBar->isNativeMenuBar()) return 0;
    return bar->sizeHint().height();
}

// The part of the screen the content may cover, once the window's frame and menu are taken off. On
// an area of 1920 by 1040 with a title bar of 30, a menu of 24 and no other borders, the content
// may start at y = 54 and be 986 high. Without a window or a usable area there is no answer, and
// callers then apply no limit.
std::optional<Rect> AppDelegate::availableContentArea() const {
    if (!window_) return std::nullopt;
    QRect area;
    if (dependencies_.availableArea) {
        area = dependencies_.availableArea();
    } else if (const QScreen* screen = window_->screen()) {
        area = screen->availableGeometry();
    }
    if (area.isEmpty()) return std::nullopt;
    // The window manager's frame around the window, known once it is shown.
    const QRect frame = window_->frameGeometry();
    const QRect inner = window_->geometry();
    const QRect content = area.marginsRemoved(QMargins(inner.left() - frame.left(), inner.top() - frame.top() + menuBarHeight(),
                                                       frame.right() - inner.right(), frame.bottom() - inner.bottom()));
    return Rect{static_cast<double>(content.x()), static_cast<double>(content.y()), static_cast<double>(content.width()),
                static_cast<double>(content.height())};
}

Size AppDelegate::limitedToScreen(Size content) const {
    const auto area = availableContentArea();
    if (!area) return content;
    return WindowFitting::limitedToArea(geometry(), mirrorAspect(), content, Size{area->width, area->height});
}

// Fits the window to the present video shape and keeps it on the screen. It gives way to the user:
// nothing happens during a drag of the window's edge, in full screen, or while a touch is held,
// when moving the mirror under the pointer would disturb the gesture.
void AppDelegate::resizeWindowToVideo(bool anchorRight) {
    if (!window_ || liveUserResize_ || fullScreenSession_ || isInFullScreen()) return;
    if (mirrorView_ && mirrorView_->hasActiveTouch()) return;
    // While this is set, windowResized() notes the new size but does not take it for a drag.
    resizing_ = true;
    bool landscape = false;
    double aspect = 0;
    {
        std::lock_guard lock(videoSizeLock_);
        landscape = videoSize_.isLandscape;
        aspect = videoSize_.mirrorAspect;
    }
    const auto chrome = geometry();
    const Size stage = WindowFitting::fittedStageSize(Size{args_.width, args_.height}, aspect, landscape);
    const Size content = chrome.contentSize(stage);
    Rect target = WindowFitting::fittedContentRect(contentRect(), limitedToScreen(content), anchorRight);
    // A turn leaves the window's place in the orientation it leaves; turning back to a picture of
    // the same shape, beside a sidebar of the same width, finds it there again.
    if (landscape != fittedLandscape_) {
        // Slot 0 holds the portrait place and slot 1 the landscape one. Turning from portrait to
        // landscape writes slot 0 and reads slot 1; turning back writes slot 1 and finds the
        // portrait place in slot 0. The first turn finds its slot empty and keeps the computed
        // target.
        placeBeforeTurn_[fittedLandscape_ ? 1 : 0] = PlaceBeforeTurn{window_->geometry(), fittedAspect_, fittedSidebarWidth_};
        const auto& before = placeBeforeTurn_[landscape ? 1 : 0];
        if (before && std::abs(before->aspect - aspect) < WindowFitting::sameShapeBelow &&
            before->sidebarWidth == chrome.sidebarWidth) {
            // The saved geometry includes the menu bar while the target describes content alone,
            // so the menu's height comes off the height and is added to the top.
            const int menu = menuBarHeight();
            const Size kept = limitedToScreen(Size{static_cast<double>(before->geometry.width()),
                                                   static_cast<double>(before->geometry.height() - menu)});
            target = Rect{static_cast<double>(before->geometry.x()), static_cast<double>(before->geometry.y() + menu), kept.width,
                          kept.height};
        }
    }
    // These describe the fit the window is about to have. They are updated after the comparison
    // above, since the place saved there belongs to the previous fit.
    fittedLandscape_ = landscape;
    fittedAspect_ = aspect;
    fittedSidebarWidth_ = chrome.sidebarWidth;
    const QRect next = windowGeometryInside(target);
    // A minimum above the window's size now would resize it on its own, to a size between the old
    // and the new that would read as the user's: the minimum is lowered where it falls before the
    // window takes its new geometry, and raised only once it has.
    const QSize minimum = minimumWindowSize();
    // Each dimension is lowered on its own. Going from a minimum of 500 by 600 to one of 400 by
    // 700 passes through 400 by 600, which constrains neither the old size nor the new one more
    // than before.
    window_->setMinimumSize(window_->minimumSize().boundedTo(minimum));
    programmaticSize_ = next.size().expandedTo(window_->minimumSize());
    window_->setGeometry(next);
    window_->setMinimumSize(minimum);
    if (dock_) dock_->setCompact(WindowFitting::isDockCompact(target.width - chrome.horizontalChrome()));
    // The flag covers resize events delivered during the call. One that the window manager sends
    // later is recognised through programmaticSize_ instead.
    resizing_ = false;
}

// The window's rectangle without its menu bar, in screen coordinates. A window at (100, 50) of 800
// by 600 with a menu of 24 gives content at (100, 74) of 800 by 576; windowGeometryInside()
// converts back.
Rect AppDelegate::contentRect() const {
    const int menu = menuBarHeight();
    const QRect frame = window_->geometry();
    return Rect{static_cast<double>(frame.x()), static_cast<double>(frame.y() + menu), static_cast<double>(frame.width()),
                static_cast<double>(frame.height() - menu)};
}

// Moves the content into the available area before rounding and adding the menu bar, so the result
// can be passed straight to setGeometry(). With no known area the position is left alone.
QRect AppDelegate::windowGeometryInside(Rect content) const {
    if (const auto area = availableContentArea()) content = WindowFitting::movedInside(content, *area);
    const int menu = menuBarHeight();
    return QRect(static_cast<int>(std::lround(content.x)), static_cast<int>(std::lround(content.y)) - menu,
                 static_cast<int>(std::lround(content.width)), static_cast<int>(std::lround(content.height)) + menu);
}

// Rounds up, so the minimum never ends a fraction below what the picture or the dock needs.
QSize AppDelegate::minimumWindowSize() const {
    const Size minimum = WindowFitting::minimumContentSize(geometry(), mirrorAspect());
    return QSize(std::max(static_cast<int>(std::ceil(minimum.width)), narrowestContentWidth()),
                 static_cast<int>(std::ceil(minimum.height)) + menuBarHeight());
}

void AppDelegate::applyMinSize() {
    if (!window_) return;
    window_->setMinimumSize(minimumWindowSize());
}

int AppDelegate::narrowestContentWidth() const { return narrowestContentWidthFor(geometry()); }

void AppDelegate::followDockWidth() {
    if (!dock_ || !contentView_) return;
    // Just the width of the stage matters for the dock, which is why the height is passed as 0.
    dock_->setCompact(WindowFitting::isDockCompact(geometry().stageSize(Size{static_cast<double>(contentView_->width()), 0}).width));
}

// Sorts each new size into one of three: the application's own, the window manager's, or a step of
// a user's drag. Only the last starts the settle timer.
void AppDelegate::windowResized(QSize size) {
    const QSize before = lastWindowSize_;
    // Updated ahead of the early returns, so that a drag which follows one of the application's
    // own resizes starts from the right size.
    lastWindowSize_ = size;
    if (resizing_ || size == before) return;
    if (programmaticSize_ && *programmaticSize_ == size) {
        // Used up by one match; kept any longer, it would hide a later drag that happens to end at
        // this same size.
        programmaticSize_.reset();
        return;
    }
    // A maximised window is the window manager's size to keep, like full screen.
    if (fullScreenSession_ || isInFullScreen() || window_->isMaximized()) {
        followDockWidth();
        return;
    }
    // The user drags an edge. X11 tells nothing of a drag's start or end, so a pause in the
    // resizes ends it.
    if (!liveUserResize_) {
        // Done for the first step alone. In a drag from 400 through 410 to 450 wide, the size kept
        // is 400, so userResizeSettled() judges the whole drag and not its last step.
        liveUserResize_ = true;
        sizeBeforeUserResize_ = before;
        if (mirrorView_) mirrorView_->cancelActiveTouch();
    }
    followDockWidth();
    // Each step restarts the wait, so the correction runs once after the last step instead of
    // fighting the pointer during the drag.
    resizeSettleTimer_.cancel();
    resizeSettleTimer_ = dependencies_.mainExecutor->postAfter(resizeSettle, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->userResizeSettled();
    });
}

void AppDelegate::userResizeSettled() {
    // Cleared before the early return: resizeWindowToVideo() refuses to work while it is set, and
    // the mirror would go on believing that a drag is under way.
    liveUserResize_ = false;
    if (!window_ || fullScreenSession_ || isInFullScreen() || window_->isMaximized()) return;
    const int menu = menuBarHeight();
    const Rect proposed = contentRect();
    // Corrects the dragged size to the picture's shape, judged against the size before the drag,
    // then limits it to the screen. Both sizes are of the content, so the menu's height is taken
    // off the earlier one; contentRect() has already done so for the new one.
    const Size kept = limitedToScreen(WindowFitting::resizeProposal(
        geometry(), mirrorAspect(),
        Size{static_cast<double>(sizeBeforeUserResize_.width()), static_cast<double>(sizeBeforeUserResize_.height() - menu)},
        Size{proposed.width, proposed.height}));
    // The size alone is not enough: a window whose edge was dragged past the screen's keeps its
    // top-left corner, and its dock would stay below the screen's edge.
    const QRect corrected = windowGeometryInside(Rect{proposed.x, proposed.y, kept.width, kept.height});
    if (corrected != window_->geometry()) {
        resizing_ = true;
        // Recorded when the size differs and not for a plain move. A move brings no resize event
        // to use the value up, and it would then swallow a later drag to that size.
        if (corrected.size() != window_->size()) programmaticSize_ = corrected.size();
        window_->setGeometry(corrected);
        resizing_ = false;
    }
    followDockWidth();
    applyMinSize();
}

// Acts on entering or leaving full screen; other state changes, such as maximising, return at
// once. A held touch is cancelled either way, because the mirror is about to change size beneath
// it.
void AppDelegate::windowStateChanged(Qt::WindowStates before, Qt::WindowStates after) {
    const bool wasFull = before.testFlag(Qt::WindowFullScreen);
    const bool isFull = after.testFlag(Qt::WindowFullScreen);
    if (wasFull == isFull) return;
    if (mirrorView_) mirrorView_->cancelActiveTouch();
    if (isFull) {
        fullScreenSession_ = true;
        // A drag still waiting to settle is dropped, so its correction cannot be applied to the
        // full-screen window.
        resizeSettleTimer_.cancel();
        liveUserResize_ = false;
        followDockWidth();
        return;
    }
    fullScreenSession_ = false;
    // Posted so that the fit runs after this state change has been handled, not from inside it.
    dependencies_.mainExecutor->post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->resizeWindowToVideo(false);
    });
}

void AppDelegate::sidebarCollapsedChanged(bool) {
    // Laid out even when the window keeps its size, as in full screen, where the stage has to grow
    // or shrink inside the same content view.
    layoutContent();
    if (!fullScreenSession_ && !isInFullScreen()) resizeWindowToVideo(true);
}

// Records the size under the lock and leaves the widgets to a task on the main executor. The
// setting is read before the lock is taken, which keeps the locked part short. When the fitting
// reports nothing to note, no task is posted.
void AppDelegate::noteVideoSize(int width, int height) {
    std::optional<WindowFitting::NotedVideoSize> noted;
    const auto landscapeHome = TessaraySettings::landscapeHome();
    {
        std::lock_guard lock(videoSizeLock_);
        noted = WindowFitting::noteVideoSize(videoSize_, WindowFitting::PixelSize{width, height}, landscapeHome);
    }
    if (!noted) return;
    // The task carries its own copy of the noted size, since videoSize_ may have moved on by the
    // time it runs.
    dependencies_.mainExecutor->post([weak = weak_from_this(), noted = *noted] {
        if (const auto self = weak.lock()) self->applyVideoSize(noted);
    });
}

// The mirror gets the size and touch mode each time, so that touches map to the right picture. The
// stage, the badge and the window are redone just when the note says that something changed.
void AppDelegate::applyVideoSize(const WindowFitting::NotedVideoSize& noted) {
    if (!stage_) return;
    if (mirrorView_) {
        mirrorView_->setVideoSize(Size{static_cast<double>(noted.size.width), static_cast<double>(noted.size.height)});
        mirrorView_->setTouchMode(noted.mode);
    }
    if (!noted.changed) return;
    // Reads the current aspect under the lock instead of one from the note, so when several notes
    // are queued the stage goes straight to the newest shape.
    stage_->aspect = mirrorAspect();
    stage_->layoutStage();
    if (deviceBadge_) {
        const auto badge = WindowFitting::deviceBadge(cachedDeviceName_, noted);
        deviceBadge_->set(QString::fromStdString(badge.symbol), QString::fromStdString(badge.text),
                          QString::fromStdString(badge.tooltip));
        layoutMirrorChildren();
    }
    // Several changes that arrive before the posted task runs share one window resize, which fits
    // the latest shape.
    if (pendingOrientationResize_) return;
    pendingOrientationResize_ = true;
    dependencies_.mainExecutor->post([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        // Cleared before the resize, so a change noted from then on can queue another one.
        self->pendingOrientationResize_ = false;
        self->resizeWindowToVideo(false);
        if (self->mirrorView_) self->mirrorView_->setFocus();
    });
}

}  // namespace tessaray

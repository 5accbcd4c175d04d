#include "DeviceKit/EngineRuntimeFolder.h"
#include "DeviceKit/InstanceSlot.h"
#include "Platform/Capture/SimulatorCaptureSystem.h"
#include "Platform/Desktop/LinuxCameraAuthorization.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Desktop/Qt/ClipboardPasteboard.h"
#include "Platform/Desktop/Qt/DesktopWorkspace.h"
#include "Platform/Desktop/Qt/FileSaveDialog.h"
#include "Platform/Desktop/Qt/LogindSleepWakeSource.h"
#include "Platform/Desktop/Qt/MessageBoxAlerts.h"
#include "Platform/Desktop/Qt/SystemBeeper.h"
#include "Platform/Imaging/VectorPathTrial.h"
#include "Support/Environment.h"
#include "Support/Executor.h"
#include "Support/StderrLine.h"
#include "TessarayApp/AgentApp/PhoneAgentServices.h"
#include "TessarayApp/App/AppArgs.h"
#include "TessarayApp/App/AppDelegate.h"
#include "TessarayApp/App/LiveVideoSources.h"
#include "TessarayApp/App/OpenGLCheck.h"
#include "TessarayApp/App/QtMainExecutor.h"
#include "TessarayApp/App/RuntimeFolder.h"
#include "TessarayApp/App/ShutdownSignals.h"
#include "TessarayApp/App/StartUpStall.h"
#include "TessarayApp/CaptureStudio/CaptureFiles.h"
#include "TessarayApp/CaptureStudio/CaptureStudio.h"
#include "TessarayApp/LocalAPI/LocalAPIServer.h"
#include "TessarayApp/LocalAPIHost/LocalAPIH264StreamEncoding.h"
#include "TessarayApp/LocalAPIHost/ServerLocalAPIService.h"
#include "TessarayApp/Mirror/GLMirrorRenderer.h"
#include "TessarayApp/Providers/AIProviderRuntimeService.h"
#include "TessarayApp/Providers/AIProviderStore.h"
#include "TessarayApp/ProvidersUI/AIProviderSettingsOverlay.h"
#include "TessarayApp/WorkflowsUI/WorkflowSidebarServices.h"

#include <QApplication>
#include <QSurfaceFormat>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

// One write per line, so that lines of several writers never interleave.
void writeStandardOutputLine(std::string_view line) {
    std::string bytes(line);
    bytes.push_back('\n');
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The phone's screen as a capture device: on Linux only the phone simulator offers one, on the
// capture socket that TESSARAY_CAPTURE_SOCKET names. Without it there is no screen capture and the
// engine's video alone shows the phone. It sends a picture only when the phone drew a new one, so
// a still phone costs next to nothing.
std::shared_ptr<tessaray::CaptureSystem> captureSystemFromEnvironment() {
    const auto socket = tessaray::Environment::get("TESSARAY_CAPTURE_SOCKET");
    if (!socket || socket->empty()) return nullptr;
    return std::make_shared<tessaray::SimulatorCaptureSystem>(tessaray::SimulatorCaptureSystem::Options{*socket, true});
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tessaray;
    // First of all: a SIGINT or SIGTERM from here on waits until the event loop can quit in order,
    // and ends the process when the start-up cannot get there in time.
    ShutdownSignals shutdownSignals;
    // Parsed before the application object exists, from the whole list as given.
    const auto parsed = AppArgs::parse(std::vector<std::string>(argv, argv + argc));
    if (std::holds_alternative<AppArgs::HelpRequested>(parsed)) {
        writeStderrLine(AppArgs::usageText());
        return 0;
    }

    // The imaging passes' fastest path, timed on a thread of its own behind the start-up.
    const VectorPathTrial vectorPathTrial;
    // Outlives the application object, which reads it.
    const RuntimeFolder runtimeFolder;
    shutdownSignals.beforeEndingAtOnce([folder = runtimeFolder.path()] {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    });
    // Which instance this is among the applications on the user's folders: a second one gives its
    // engine, and reads, files of its own, and leaves the first one's alone. Held to the end.
    const InstanceSlot instance = InstanceSlot::claim(EngineRuntimeFolder::path());
    instance.applyToEnvironment();
    // TESSARAY_RENDERER=raster draws the window and the mirror on the processor and loads no GL
    // driver at all: ThreadSanitizer's runs cannot see into an uninstrumented driver's threads.
    const bool rasterOnly = tessaray::Environment::get("TESSARAY_RENDERER") == "raster";
    if (rasterOnly) tessaray::Environment::set("QT_XCB_GL_INTEGRATION", "none");
    // Mesa keeps its shader disk cache on a thread of nice 19 and batch scheduling, which a busy
    // machine starves for seconds at a time; the process cannot end before that thread has run,
    // so every quit, and the end of a stuck start-up, waited on it. The mirror compiles a few
    // small shaders, which cost less. Mesa decides when it opens the display's screen, by the GL
    // check below; the variable then goes, so that the programs this one starts (the browser
    // among them) keep their cache. A choice the user made stays.
    const bool noShaderCache = !rasterOnly && !tessaray::Environment::get("MESA_SHADER_CACHE_DISABLE");
    if (noShaderCache) tessaray::Environment::set("MESA_SHADER_CACHE_DISABLE", "true");
    // One format for every context, so the window's compositing context shares with the mirror's.
    QSurfaceFormat::setDefaultFormat(GLMirrorRenderer::surfaceFormat());
    startUpStep("display");
    QApplication application(argc, argv);
    startUpStep("opengl");
    // Before anything can open the browser for an application that could not draw.
    if (!rasterOnly && !openGLAvailable()) {
        writeStderrLine("OpenGL unavailable");
        return 1;
    }
    if (noShaderCache) tessaray::Environment::unset("MESA_SHADER_CACHE_DISABLE");
    // Before anything asks for the main executor, so that nothing ever gets the stand-in queue.
    const auto mainExecutor = std::make_shared<QtMainExecutor>();
    MainExecutor::install(mainExecutor);
    // The user's copy, while a paste has it away from the clipboard, is kept in the instance's
    // private folder: a process killed then gives it back at its next start.
    Pasteboard::setGeneral(
        std::make_shared<ClipboardPasteboard>(EngineRuntimeFolder::file(instance.fileName("tessaray_clipboard.keep"))));

    startUpStep("desktop");
    DesktopWorkspace workspace;
    LogindSleepWakeSource sleepWake;
    SystemBeeper beeper;
    MessageBoxAlerts alerts;
    startUpStep("services");
    const auto bootQueue = std::make_shared<SerialQueue>("tessaray.boot");
    // The picker's device list waits on usbmuxd beside the boot, never behind it.
    const auto deviceListQueue = std::make_shared<SerialQueue>("tessaray.devices");
    LinuxCameraAuthorization cameraAuthorization;
    FileSaveDialog saveDialog;
    WorkflowSidebarWiring::Dependencies workflows;
    workflows.alerts = &alerts;
    workflows.saveDialog = &saveDialog;
    workflows.workspace = &workspace;

    AppDelegate::Dependencies dependencies;
    dependencies.workspace = &workspace;
    dependencies.sleepWake = &sleepWake;
    dependencies.beeper = &beeper;
    dependencies.alerts = &alerts;
    dependencies.mainExecutor = mainExecutor;
    dependencies.bootExecutor = bootQueue;
    dependencies.deviceListExecutor = deviceListQueue;
    dependencies.cameraAuthorization = &cameraAuthorization;
    dependencies.writeOutputLine = writeStandardOutputLine;
    dependencies.video = LiveVideoSources::make();
    dependencies.captureSystem = captureSystemFromEnvironment();
    ServerLocalAPIService::Options localAPIOptions;
    localAPIOptions.frameFile = LiveFrameFile(LiveFrameFile::defaultFolder(), instance.suffix());
    dependencies.neighbours.localAPI = std::make_shared<ServerLocalAPIService>(LocalAPIServer::shared(), std::move(localAPIOptions));
    // The provider editor on the shared store (tokens in the desktop's keyring) and runtime.
    AIProviderSettingsOverlay::Dependencies providerSettings;
    providerSettings.store = AIProviderStore::shared();
    providerSettings.runtime = &AIProviderRuntimeService::shared();
    providerSettings.mainExecutor = mainExecutor.get();
    providerSettings.alerts = &alerts;
    dependencies.neighbours.providers = std::make_shared<AIProviderSettingsOverlay>(std::move(providerSettings));
    dependencies.captureStudio = CaptureStudio::create(CaptureStudio::Options{CaptureFiles::defaultFolder(), mainExecutor.get(), {}});
    dependencies.neighbours.workflows = std::make_shared<WorkflowSidebarServices>(std::move(workflows));
    dependencies.neighbours.agent = PhoneAgentServices::create({.main = mainExecutor.get(), .beeper = &beeper});
    dependencies.neighbours.h264 = std::make_shared<LocalAPIH264StreamEncoding>(LocalAPIServer::shared().frames());
    startUpStep("controller");
    auto delegate = AppDelegate::create(std::get<AppArgs>(parsed), std::move(dependencies));
    // Closing the last window quits; so do SIGINT and SIGTERM, through the event loop.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&delegate] { delegate->applicationWillTerminate(); });
    shutdownSignals.listen([] { QCoreApplication::quit(); });

    startUpStep("launch");
    delegate->applicationDidFinishLaunching();
    // Centred on the window, not wherever the desktop puts a window of its own.
    alerts.setWindow(delegate->window());
    // The first turn of the event loop ends the start-up: from then on its quit is in order.
    QTimer::singleShot(0, &application, [&shutdownSignals] { shutdownSignals.startUpEnded(); });
    const int status = application.exec();

    delegate->applicationWillTerminate();
    // The boot's thread ends first, so that the controller goes here, on the GUI thread.
    bootQueue->shutdown();
    deviceListQueue->shutdown();
    delegate.reset();
    Pasteboard::setGeneral(nullptr);
    mainExecutor->shutdown();
    return status;
}

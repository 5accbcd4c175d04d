// The controller's first-run flow: the permissions gate, the setup checklist and the device
// picker, whose choice boots the phone.
#include "TessarayApp/App/AppDelegate.h"

#include "ControlKit/TessaraySettings.h"
#include "Platform/Desktop/LinuxCameraAuthorization.h"
#include "TessarayApp/Chrome/InfoBadge.h"
#include "TessarayApp/Mirror/FrameView.h"

namespace tessaray {

namespace {

// Takes an overlay out of the window and forgets it.
template <typename Overlay>
void removeOverlay(QPointer<Overlay>& overlay) {
    // Hiding takes effect at once, while the deletion waits for the event loop, because
    // onFinished, onContinue and onSelect call this from inside the overlay being removed.
    // Deleting it there would destroy the handler that is still running.
    if (!overlay) return;
    overlay->hide();
    overlay->deleteLater();
    overlay = nullptr;
}

}  // namespace

// An injected authorization wins, then the capture system's own. The static fallback is built on
// first use and lives until the program ends, so its reference stays valid.
CameraAuthorization& AppDelegate::cameraAuthorization() const {
    if (dependencies_.cameraAuthorization) return *dependencies_.cameraAuthorization;
    if (dependencies_.captureSystem) return dependencies_.captureSystem->cameraAuthorization();
    static LinuxCameraAuthorization granted;
    return granted;
}

// Finding access authorized also records the gate as completed. If access is later withdrawn, the
// status test fails but the recorded flag still lets the user through.
bool AppDelegate::passesPermissionsGate() {
    if (cameraAuthorization().status() == CameraAuthorizationStatus::authorized) {
        TessaraySettings::setPermissionsGateCompleted(true);
        return true;
    }
    if (!TessaraySettings::permissionsGateCompleted()) {
        showPermissionsGate();
        return false;
    }
    // Completed once: the user chose to go on without camera access.
    return true;
}

void AppDelegate::showChecklistOrPicker() {
    if (TessaraySettings::setupChecklistSeen())
        showDevicePicker();
    else
        showSetupChecklist();
}

// When the gate is shown, the flow stops here and resumes from the gate's onFinished, which goes
// on to the checklist or picker.
void AppDelegate::beginOnboardingFlow() {
    if (!passesPermissionsGate()) return;
    showChecklistOrPicker();
}

void AppDelegate::showPermissionsGate() {
    if (!contentView_) return;
    removeOverlay(permissionsGate_);
    permissionsGate_ = new PermissionsGateView(contentView_, TessarayPermissions(cameraAuthorization(), dependencies_.workspace),
                                               dependencies_.mainExecutor);
    permissionsGate_->onFinished = [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        removeOverlay(self->permissionsGate_);
        self->showChecklistOrPicker();
    };
    applyConnectionState(ConnectionState::pickingDevice());
}

void AppDelegate::showSetupChecklist() {
    if (!contentView_) return;
    setupChecklist_ = new SetupChecklistView(contentView_);
    setupChecklist_->onContinue = [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        removeOverlay(self->setupChecklist_);
        self->showDevicePicker();
    };
    applyConnectionState(ConnectionState::pickingDevice());
}

void AppDelegate::showDevicePicker() {
    if (!contentView_ || !passesPermissionsGate()) return;
    // The old picker lives on until the event loop deletes it, so its polling is stopped first.
    if (picker_) picker_->stopPolling();
    removeOverlay(picker_);
    DevicePickerView::Dependencies list;
    // The closure keeps its own copy of the devices pointer and not the controller.
    list.usbDevices = [devices = dependencies_.devices] { return devices->usbDevices(); };
    list.listQueue = dependencies_.deviceListExecutor;
    list.mainQueue = dependencies_.mainExecutor;
    picker_ = new DevicePickerView(contentView_, std::move(list));
    picker_->onSelect = [weak = weak_from_this()](const DeviceInfo& device) {
        const auto self = weak.lock();
        if (!self) return;
        // The device reference may belong to the picker. The deferred deletion keeps it valid
        // until boot has copied it.
        removeOverlay(self->picker_);
        if (self->mirrorView_) self->mirrorView_->setFocus();
        self->boot(device, BootOrigin::user);
    };
    applyConnectionState(ConnectionState::pickingDevice());
    if (deviceBadge_) {
        deviceBadge_->set(QStringLiteral("iphone"), QStringLiteral("Tessaray"));
        layoutMirrorChildren();
    }
}

}  // namespace tessaray

#pragma once

#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/MaterialView.h"
#include "TessarayApp/Chrome/RoundedFillView.h"
#include "TessarayApp/Chrome/SegmentedControl.h"
#include "TessarayApp/Chrome/SymbolImageView.h"
#include "TessarayApp/Chrome/TileButton.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tessaray {

// The four modes of the header's mode control, in segment order.
enum class DeviceHubMode { stage = 0, workflows = 1, aiAgent = 2, telemetry = 3 };
std::optional<DeviceHubMode> deviceHubModeFromRaw(int raw);

// The strip across the top of the main window: the device pill (status dot, phone symbol, device
// name, link and latency), the mode control and the quick buttons. It reports the user's choices
// through its two callbacks only; the controller writes the pill.
class DeviceHubHeaderBar final : public QWidget {
    Q_OBJECT

public:
    struct QuickAction {
        const char* identifier;
        const char* symbol;
        const char* tooltip;
    };
    static const std::vector<QuickAction>& quickActions();
    // The bar's height with the chrome's usual fonts and a pill of one line; taller fonts, or a
    // pill of two lines, make it as tall as its texts.
    static constexpr int usualHeight = 38;
    // The height the bar takes at `width` with the pill's texts as they are now: what the window
    // places the stage below and plans its size for, before the bar has been laid out there.
    int heightAt(int width) const;
    static const std::vector<SegmentedControl::Segment>& modeSegments();

    explicit DeviceHubHeaderBar(QWidget* parent = nullptr);

    // Called with the mode the user clicked, after `currentMode` took it.
    std::function<void(DeviceHubMode)> onModeSelected;
    // Called with the identifier of the clicked quick button.
    std::function<void(const std::string&)> onQuickAction;

    ElidedLabel* deviceNameLabel() const { return deviceNameLabel_; }
    ElidedLabel* linkBadgeLabel() const { return linkBadgeLabel_; }
    ElidedLabel* latencyChipLabel() const { return latencyChipLabel_; }
    RoundedFillView* statusDotView() const { return statusDotView_; }
    SymbolImageView* deviceIcon() const { return deviceIcon_; }
    RoundedFillView* devicePillView() const { return devicePillView_; }
    SegmentedControl* modeSegmentControl() const { return modeSegmentControl_; }
    QWidget* quickActionStack() const { return quickActionStack_; }
    TileButton* quickButton(const std::string& identifier) const;

    // Texts the link and the latency label may come to show besides their own: the pill is laid
    // out for the widest of them, so that the bar keeps its lines, and its height, as the texts
    // come and go with the phone.
    void reservePillTexts(QStringList links, QStringList latencies);

    // While a recording runs the record button glows red, so that it shows after its status
    // message has gone.
    void setRecording(bool recording);

    DeviceHubMode currentMode() const { return currentMode_; }
    // The controller's synchronisation: the mode and its segment, without reporting.
    void setCurrentMode(DeviceHubMode mode);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutRow();
    // Whether the pill takes two lines at the bar's `width`, and the pill's and the bar's height
    // in either.
    bool twoLinesAt(int width) const;
    int pillHeightFor(bool twoLines) const;
    int barHeightFor(bool twoLines) const;
    // The quick buttons' width, regular or beside a pill of two lines.
    int quickWidth(bool compact) const;
    // The pill's width for its texts whole, in one line or two (without the phone symbol).
    int pillWidth(bool twoLines) const;
    // The width the link or the latency label is given: the widest of its reserved texts and of
    // the texts it has shown for the device named now. Their texts come and go with the phone
    // ("Live · still", "still", a rate, a latency), and a pill that followed them would take one
    // line or two, and the bar another height, each time the phone went away and came back,
    // moving the picture below it.
    int reservedWidth(const ElidedLabel& label, const QStringList& reserved, int& widest) const;
    // Puts the texts in one line or two, and the pill and the bar at the height they take.
    void arrangePill(bool twoLines);
    void modeChanged(int index);
    void addQuickButton(const QuickAction& action);

    MaterialView* effect_;
    RoundedFillView* borderLine_;
    RoundedFillView* devicePillView_;
    SymbolImageView* deviceIcon_;
    RoundedFillView* statusDotView_;
    ElidedLabel* deviceNameLabel_;
    ElidedLabel* linkBadgeLabel_;
    ElidedLabel* latencyChipLabel_;
    SegmentedControl* modeSegmentControl_;
    QWidget* quickActionStack_;
    QHBoxLayout* quickActionRow_;
    QGridLayout* pillTexts_;
    bool pillTwoLines_ = false;
    std::map<std::string, TileButton*> quickButtons_;
    DeviceHubMode currentMode_ = DeviceHubMode::stage;
    int labelledModesWidth_ = 0;
    int symbolModesWidth_ = 0;
    bool modesSymbolsOnly_ = false;
    QStringList reservedLinks_;
    QStringList reservedLatencies_;
    // The widest link and latency texts measured for `reservedForName_`.
    mutable QString reservedForName_;
    mutable int widestLink_ = 0;
    mutable int widestLatency_ = 0;
};

}  // namespace tessaray

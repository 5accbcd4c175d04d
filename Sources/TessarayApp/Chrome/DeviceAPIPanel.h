#pragma once

#include "Support/Executor.h"
#include "TessarayApp/Chrome/ElidedLabel.h"
#include "TessarayApp/Chrome/PanelCard.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaray {

// The sidebar's API tab: whether the local API server is up, six example requests with a short
// description and their curl command for the server's port, and a button that copies that
// command. It sends no request itself. Main thread.
class DeviceAPIPanel final : public QWidget {
    Q_OBJECT

public:
    struct EndpointSpec {
        std::string name;
        std::string method;
        // The path with its query, as the pop-up shows it.
        std::string path;
        std::string description;
        // The curl command is `curlBefore`, the server's address, `path` and `curlAfter`.
        std::string curlBefore;
        std::string curlAfter;

        std::string curlSnippet(std::uint16_t port) const;
    };
    static const std::vector<EndpointSpec>& endpoints();

    static constexpr Nanoseconds copiedTitleDuration = std::chrono::milliseconds(1500);

    // `timers` runs the copy button's title restore on the main thread; none: the main executor.
    explicit DeviceAPIPanel(Executor* timers = nullptr, QWidget* parent = nullptr);

    // The badge, and the port the snippets name.
    void setServerStatus(bool running, std::uint16_t port);
    std::uint16_t port() const { return port_; }

    // The pop-up's choice, clamped to the examples.
    std::size_t selectedEndpoint() const;

    ElidedLabel* titleLabel() const { return card_.titleLabel; }
    ElidedLabel* subtitleLabel() const { return card_.subtitleLabel; }
    ElidedLabel* statusBadge() const { return statusBadge_; }
    QPlainTextEdit* codeSnippetView() const { return codeSnippetView_; }
    QPushButton* copyButton() const { return copyButton_; }
    QComboBox* endpointPopup() const { return endpointPopup_; }

private:
    void updateSnippet();
    void copyClicked();

    Executor* timers_;
    PanelCard card_;
    ElidedLabel* statusBadge_;
    QPlainTextEdit* codeSnippetView_;
    QPushButton* copyButton_;
    QComboBox* endpointPopup_;
    std::uint16_t port_ = 8090;
};

}  // namespace tessaray

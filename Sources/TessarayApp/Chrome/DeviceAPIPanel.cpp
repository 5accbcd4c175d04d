/*
 * Turns a fixed table of example requests into text for the view and the clipboard. The pop-up's
 * row is the index into that table, and port_ supplies the rest of the command. Both a new choice
 * in the pop-up and setServerStatus end in updateSnippet, so the text shown follows whichever
 * changed last. Copying builds the command afresh from the same two values and does not read the
 * view.
 */
#include "TessarayApp/Chrome/DeviceAPIPanel.h"

#include "Platform/Desktop/Pasteboard.h"
#include "Support/NumberText.h"
#include "TessarayApp/Chrome/Colors.h"
#include "TessarayApp/Chrome/Fonts.h"
#include "Platform/Desktop/Qt/Mnemonics.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>

namespace tessaray {

namespace {

// Shared by the constructor and the delayed restore in copyClicked, so the button returns to
// exactly its first title.
const QString copyTitle = QStringLiteral("Copy CLI Command");


}  // namespace

std::string DeviceAPIPanel::EndpointSpec::curlSnippet(std::uint16_t port) const {
    // The outer parts carry whatever must surround the address. For the frame grab, curlBefore
    // ends with an opening quote and curlAfter starts with the closing one, so the quotes enclose
    // address, port and path together.
    return curlBefore + "http://127.0.0.1:" + decimalText(port) + path + curlAfter;
}

// Each one a request the local API answers as shown. The frame grab's address is quoted, since
// shells expand a bare "?".
const std::vector<DeviceAPIPanel::EndpointSpec>& DeviceAPIPanel::endpoints() {
    // The pop-up is filled in this order and selectedEndpoint uses its row as an index here, so
    // the two must not be sorted or filtered separately.
    static const std::vector<EndpointSpec> examples{
        {"Server Status", "GET", "/v1/status", "Read the server, phone and stream status", "curl -s ", ""},
        {"Type Text", "POST", "/v1/type", "Type text into the focused field on the phone", "curl -X POST ",
         " -d '{\"text\":\"Hello from Tessaray\"}'"},
        {"Open App", "POST", "/v1/open", "Open an app on the phone by its name", "curl -X POST ",
         " -d '{\"app\":\"Settings\"}'"},
        {"Tap Screen", "POST", "/v1/control/tap", "Send normalized tap gesture (0...1 coordinates)", "curl -X POST ",
         " -d '{\"x\":0.5,\"y\":0.5}'"},
        {"Press Home", "POST", "/v1/control/home", "Trigger physical hardware Home button", "curl -X POST ", ""},
        {"Frame Grab", "GET", "/v1/screen.jpg?w=720", "Capture low-latency JPEG screen buffer", "curl -s '",
         "' > frame.jpg"},
    };
    return examples;
}

// The widgets take card_.effect as their parent, so card_ has to be declared before them in the
// class: members are initialised in declaration order.
DeviceAPIPanel::DeviceAPIPanel(Executor* timers, QWidget* parent)
    : QWidget(parent),
      timers_(timers),
      card_(this, QStringLiteral("API & CLI Studio"),
            // The build ships no command-line tool of its own: the commands are curl's.
            QStringLiteral("Tessaray exposes a zero-latency loopback HTTP API for QA and CI/CD automation; each "
                           "example is a curl command.")),
      statusBadge_(new ElidedLabel(card_.effect)),
      codeSnippetView_(new QPlainTextEdit(card_.effect)),
      copyButton_(new QPushButton(Mnemonics::escaped(copyTitle), card_.effect)),
      endpointPopup_(new QComboBox(card_.effect)) {
    statusBadge_->setFont(systemFont(10, QFont::Bold));

    endpointPopup_->setFont(systemFont(11, QFont::Medium));
    for (const auto& endpoint : endpoints()) endpointPopup_->addItem(QString::fromStdString(endpoint.method + " " + endpoint.path));
    endpointPopup_->setCurrentIndex(0);
    // Connected after the pop-up is filled and set, so filling it does not write the snippet;
    // setServerStatus at the end of the constructor does that first.
    connect(endpointPopup_, &QComboBox::currentIndexChanged, this, [this] { updateSnippet(); });

    codeSnippetView_->setFont(monospacedFont(10.5));
    codeSnippetView_->setReadOnly(true);
    // Has to follow setReadOnly, which sets interaction flags of its own and would replace these.
    codeSnippetView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    codeSnippetView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    codeSnippetView_->setFixedHeight(120);
    codeSnippetView_->document()->setDocumentMargin(8);
    codeSnippetView_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: transparent; color: rgba(255,255,255,0.85);"
                       " border: 1px solid rgba(255,255,255,0.16); border-radius: 8px; }"));

    copyButton_->setFont(systemFont(11, QFont::Normal));
    connect(copyButton_, &QPushButton::clicked, this, [this] { copyClicked(); });

    // The title and the server's line each get the card's width: side by side, one cut the other.
    QVBoxLayout* column = card_.column;
    column->addWidget(card_.titleLabel);
    column->addWidget(statusBadge_);
    column->addWidget(card_.subtitleLabel);
    column->addWidget(endpointPopup_);
    column->addWidget(codeSnippetView_);
    column->addWidget(copyButton_);
    // Takes up the spare height, so the controls stay together at the top.
    column->addStretch(1);

    setServerStatus(true, 8090);
}

void DeviceAPIPanel::setServerStatus(bool running, std::uint16_t port) {
    // Stored for a stopped server too: the snippets then name the port given with that call.
    port_ = port;
    if (running) {
        statusBadge_->setText(QString::fromStdString("\u25CF 127.0.0.1:" + decimalText(port) + " Active"));
        statusBadge_->setTextColor(Colors::systemGreen());
    } else {
        statusBadge_->setText(QStringLiteral("\u25CB Server Stopped"));
        statusBadge_->setTextColor(Colors::systemRed());
    }
    updateSnippet();
}

std::size_t DeviceAPIPanel::selectedEndpoint() const {
    // The pop-up reports -1 when nothing is chosen, which becomes 0; with six examples the upper
    // limit is 5. The table must not be empty, as the limits would then be reversed.
    const int last = static_cast<int>(endpoints().size()) - 1;
    return static_cast<std::size_t>(std::clamp(endpointPopup_->currentIndex(), 0, last));
}

void DeviceAPIPanel::updateSnippet() {
    const auto& endpoint = endpoints()[selectedEndpoint()];
    // The description and heading start with "#", so a shell takes them as comments if the whole
    // text is selected and pasted.
    codeSnippetView_->setPlainText(QString::fromStdString("# " + endpoint.description + "\n\n# cURL Request:\n" + endpoint.curlSnippet(port_)));
}

void DeviceAPIPanel::copyClicked() {
    const auto pasteboard = Pasteboard::general();
    pasteboard->clearContents();
    // Only the command is copied, without the "#" lines the view shows above it.
    pasteboard->setString(endpoints()[selectedEndpoint()].curlSnippet(port_));
    copyButton_->setText(Mnemonics::escaped(QStringLiteral("Copied to Clipboard!")));
    // Each copy restores the title on its own time; the panel may be gone by then.
    Executor& timers = timers_ ? *timers_ : MainExecutor::get();
    // The task belongs to the executor and outlives the panel, hence the QPointer. Pending
    // restores are not cancelled: after clicks at 0 and 1000 ms, the title returns at 1500 ms, and
    // the second restore at 2500 ms sets the same text again.
    timers.postAfter(copiedTitleDuration, [panel = QPointer<DeviceAPIPanel>(this)] {
        if (panel) panel->copyButton_->setText(Mnemonics::escaped(copyTitle));
    });
}

}  // namespace tessaray

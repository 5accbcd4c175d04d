#include "Platform/Desktop/Qt/MessageBoxAlerts.h"

#include "Platform/Desktop/Qt/Mnemonics.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>

#include <cassert>
#include <memory>
#include <utility>
#include <vector>

namespace tessaray {

namespace {

// Fills `box` with the alert's texts and buttons; the buttons in the alert's order.
std::vector<QPushButton*> fill(QMessageBox& box, const Alert& alert) {
    assert(!alert.buttons.empty() && "an alert has at least one button");
    // Texts may come from the phone or the engine: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(alert.title));
    // The informative text would be read as markup whenever it looks like it; written as escaped
    // rich text, it always shows as given, line breaks included.
    if (!alert.text.empty())
        box.setInformativeText(Qt::convertFromPlainText(QString::fromStdString(alert.text), Qt::WhiteSpacePre));

    std::vector<QPushButton*> buttons;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        const auto role = i == alert.defaultButton  ? QMessageBox::AcceptRole
                          : i == alert.cancelButton ? QMessageBox::RejectRole
                                                    : QMessageBox::ActionRole;
        buttons.push_back(box.addButton(Mnemonics::escaped(QString::fromStdString(alert.buttons[i])), role));
    }
    if (alert.defaultButton && *alert.defaultButton < buttons.size()) box.setDefaultButton(buttons[*alert.defaultButton]);
    if (alert.cancelButton && *alert.cancelButton < buttons.size()) box.setEscapeButton(buttons[*alert.cancelButton]);
    return buttons;
}

std::optional<std::size_t> pressed(const QMessageBox& box, const std::vector<QPushButton*>& buttons) {
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) return i;
    }
    return std::nullopt;
}

// One box shown as a sheet; it deletes itself once closed.
class MessageBoxSheet final : public AlertSheet {
public:
    MessageBoxSheet(QWidget* window, const Alert& alert, std::function<void(std::optional<std::size_t>)> answered)
        : box_(new QMessageBox(window)) {
        box_->setAttribute(Qt::WA_DeleteOnClose);
        box_->setWindowModality(Qt::WindowModal);
        const auto buttons = fill(*box_, alert);
        // Once only: a box closed again before its deletion finishes again.
        auto once = std::make_shared<std::function<void(std::optional<std::size_t>)>>(std::move(answered));
        QObject::connect(box_, &QMessageBox::finished, box_, [box = box_.data(), buttons, once] {
            if (const auto call = std::exchange(*once, nullptr)) call(pressed(*box, buttons));
        });
        box_->open();
    }
    ~MessageBoxSheet() override { end(); }

    void end() override {
        // Closed with no button pressed, the box answers none.
        if (box_ && box_->isVisible()) box_->done(-1);
    }

private:
    QPointer<QMessageBox> box_;
};

}  // namespace

std::size_t MessageBoxAlerts::run(const Alert& alert) {
    QMessageBox box(window_);
    box.setWindowModality(Qt::ApplicationModal);
    const auto buttons = fill(box, alert);
    box.exec();
    // The box only closes through one of its buttons; should it close otherwise, it is a cancel.
    return pressed(box, buttons).value_or(alert.cancelButton.value_or(alert.defaultButton.value_or(0)));
}

std::shared_ptr<AlertSheet> MessageBoxAlerts::beginSheet(const Alert& alert,
                                                         std::function<void(std::optional<std::size_t>)> answered) {
    if (!window_) return nullptr;
    return std::make_shared<MessageBoxSheet>(window_, alert, std::move(answered));
}

}  // namespace tessaray

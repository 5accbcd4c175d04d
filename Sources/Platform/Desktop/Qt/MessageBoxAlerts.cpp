#include "Platform/Desktop/Qt/MessageBoxAlerts.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>

#include <cassert>
#include <vector>

namespace tessaray {

std::size_t MessageBoxAlerts::run(const Alert& alert) {
    assert(!alert.buttons.empty() && "an alert has at least one button");
    QMessageBox box(window_);
    box.setWindowModality(Qt::ApplicationModal);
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
        buttons.push_back(box.addButton(QString::fromStdString(alert.buttons[i]), role));
    }
    if (alert.defaultButton && *alert.defaultButton < buttons.size()) box.setDefaultButton(buttons[*alert.defaultButton]);
    if (alert.cancelButton && *alert.cancelButton < buttons.size()) box.setEscapeButton(buttons[*alert.cancelButton]);
    box.exec();

    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) return i;
    }
    // The box only closes through one of its buttons; should it close otherwise, it is a cancel.
    return alert.cancelButton.value_or(alert.defaultButton.value_or(0));
}

}  // namespace tessaray

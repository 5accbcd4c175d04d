#pragma once

#include <QString>

namespace tessaray {

// Buttons and menu items read "&" as the mark of a keyboard mnemonic: "Privacy & Security…"
// would show "Privacy _Security…". Our labels never carry mnemonics.
namespace Mnemonics {

// `label` as Qt must be given it to show it as written: each "&" doubled.
QString escaped(const QString& label);
// What Qt shows for a text given to a button or menu item: a doubled "&" is one "&", a single
// one marks the next character and is not shown.
QString shown(const QString& text);

}  // namespace Mnemonics
}  // namespace tessaray

#pragma once

namespace tessaray::PhoneLayoutFile {

// Names a file where the layout the application types for is kept for a simulated phone that
// follows it (`make run` sets it to a file of its run folder); unset, nothing is written.
inline constexpr const char* variable = "TESSARAY_PHONE_LAYOUT_FILE";

// Writes the raw value of KeyboardTranslator::phoneKeyboardLayout() (the layout typed for, or
// the desktop's own under `physical`) and a line feed to that file, replacing it atomically. True
// when written or when the variable is unset; a failure is a line on standard error.
bool publish();
// The same, only when that layout is not the one this process last wrote (or nothing was
// written yet): for the start and for every change of the desktop's layout, which the layout
// guessed or matched follows. True also when there was nothing to write.
bool publishIfChanged();

}  // namespace tessaray::PhoneLayoutFile

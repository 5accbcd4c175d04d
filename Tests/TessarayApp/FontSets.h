#pragma once

// Font sets that the window tests lay the chrome out under, loaded by the test itself from the
// files of Debian's font packages, so that a result never depends on the fonts a machine happens
// to have: DejaVu Sans and DejaVu Sans Mono (fonts-dejavu-core), the desktop's usual faces, and
// from fonts-noto-mono Noto Sans Mono for the user interface, taller and wider, every character as
// wide as an "M", with the thin Noto Mono as the fixed-width font. A text place sized in fixed
// pixels, or for one font's metrics, and a text too thin to read, show under the second.

#include "TessarayApp/Chrome/Fonts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QStringList>

#include <string>
#include <vector>

namespace tessaray::testing {

struct FontSet {
    const char* name;
    // The user-interface family and the fixed-width family, and the files they come from.
    const char* family;
    const char* monospacedFamily;
    std::vector<const char*> files;
};

inline const std::vector<FontSet>& fontSets() {
    static const std::vector<FontSet> sets{
        {"DejaVu", "DejaVu Sans", "DejaVu Sans Mono",
         {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
          "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"}},
        {"Noto Mono", "Noto Sans Mono", "Noto Mono",
         {"/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf", "/usr/share/fonts/truetype/noto/NotoSansMono-Bold.ttf",
          "/usr/share/fonts/truetype/noto/NotoMono-Regular.ttf"}},
    };
    return sets;
}

// While it lives, `set` is the application's font and the chrome's fixed-width font; views made
// meanwhile take it. Files that could not be loaded are named by missing().
class FontSetInForce {
public:
    explicit FontSetInForce(const FontSet& set) : saved_(QApplication::font()) {
        // Each file once for the whole run.
        static QStringList loaded;
        for (const char* file : set.files) {
            const QString path = QString::fromUtf8(file);
            if (loaded.contains(path)) continue;
            if (QFontDatabase::addApplicationFont(path) < 0) missing_ += std::string(" ") + file;
            else loaded << path;
        }
        QFont font = saved_;
        font.setFamilies({QString::fromUtf8(set.family)});
        QApplication::setFont(font);
        setMonospacedFamily(QString::fromUtf8(set.monospacedFamily));
    }
    ~FontSetInForce() {
        setMonospacedFamily({});
        QApplication::setFont(saved_);
    }
    FontSetInForce(const FontSetInForce&) = delete;
    FontSetInForce& operator=(const FontSetInForce&) = delete;

    // Empty when every file loaded, else the files that did not (scripts/install-deps installs them).
    const std::string& missing() const { return missing_; }

private:
    QFont saved_;
    std::string missing_;
};

}  // namespace tessaray::testing

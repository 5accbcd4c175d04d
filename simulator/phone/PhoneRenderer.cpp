/*
 * Paints the simulated phone's screen from a PhoneState and avoids repainting what has not
 * changed. paint() draws a whole screen in layers through the draw helpers, which take their
 * rectangles from PhoneGeometry and their app data from AppCatalogue. PhoneRenderer::draw() looks
 * the screen up in a PictureCache shared by the process, paints it only on a miss, and copies
 * pixels into the caller's image. Whoever then draws over that image takes its cacheKey() first
 * and passes it to drewOver() afterwards, so that the next draw() can restore just that area. The
 * cache locks each of its calls, while painting and copying run outside the lock.
 */
#include "PhoneRenderer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include "AppCatalogue.h"
#include "PhoneModel.h"

namespace phonesim {

namespace {

const QColor appBackground(0xF2, 0xF2, 0xF7);
// Ink for app screens, which have a light background; the home screen and the overlays draw in
// white instead.
const QColor ink(0x1C, 0x1C, 0x1E);
const QColor secondaryInk(0x6C, 0x6C, 0x70);
const QColor accent(0x0A, 0x84, 0xFF);

// Sizes are in design units that g.scale() turns into pixels, cut to a whole number. The floor of
// 6 keeps the size positive on tiny screens, as QFont rejects a pixel size of zero: 12 units at
// scale 0.25 would be 3 and become 6.
QFont font(const PhoneGeometry& g, double points, bool bold = false) {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(std::max(6, static_cast<int>(points * g.scale())));
  f.setBold(bold);
  return f;
}

QString text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

void roundedRect(QPainter& p, const QRectF& rect, double radius, const QColor& fill) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  p.fillPath(path, fill);
}

// The battery is 26 units wide and ends 24 units from the right edge. Its fill is inset by 2 units
// on each side and reads no state, so it looks full at any time.
void drawStatusBar(QPainter& p, const PhoneGeometry& g, const QColor& colour, const QString& clock) {
  const QRectF bar = g.statusBar();
  p.setPen(colour);
  p.setFont(font(g, 16, true));
  p.drawText(bar.adjusted(28 * g.scale(), 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, clock);
  const double s = g.scale();
  const QRectF battery(bar.right() - 50 * s, bar.center().y() - 6 * s, 26 * s, 12 * s);
  // drawRoundedRect() fills with the painter's current brush, so the brush is cleared to get an
  // outline only.
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(battery, 3 * s, 3 * s);
  p.fillRect(battery.adjusted(2 * s, 2 * s, -2 * s, -2 * s), colour);
}

void drawAppIcon(QPainter& p, const PhoneGeometry& g, const QRectF& icon, const CatalogueApp& app) {
  roundedRect(p, icon, icon.width() * 0.22, QColor::fromRgb(app.iconColour));
  p.setPen(Qt::white);
  // font() multiplies by the scale again, so dividing by it here cancels out and the letter is
  // half the icon's width: an icon 60 pixels wide gets a 30 pixel letter. One function thus serves
  // the home screen and the smaller icons in the search rows.
  p.setFont(font(g, 30 * icon.width() / (60 * g.scale()), true));
  p.drawText(icon, Qt::AlignCenter, text(app.app.name).left(1));
}

void drawHome(QPainter& p, const PhoneGeometry& g) {
  QLinearGradient wallpaper(0, 0, 0, g.height());
  wallpaper.setColorAt(0, QColor(0x1D, 0x3B, 0x8C));
  wallpaper.setColorAt(1, QColor(0x6A, 0x2C, 0x91));
  p.fillRect(QRectF(0, 0, g.width(), g.height()), wallpaper);
  const auto& apps = AppCatalogue::apps();
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const int index = static_cast<int>(i);
    drawAppIcon(p, g, g.iconRect(index), apps[i]);
    const QString name = text(apps[i].app.name);
    // Pen and font are set again for each app because drawAppIcon() leaves its own white pen and
    // large bold font in the painter.
    p.setPen(Qt::white);
    p.setFont(font(g, 12));
    p.drawText(g.iconLabelRect(index), Qt::AlignHCenter | Qt::AlignTop, name);
  }
  const QRectF pill = g.searchPill();
  roundedRect(p, pill, pill.height() / 2, QColor(255, 255, 255, 70));
  p.setPen(Qt::white);
  p.setFont(font(g, 13, true));
  p.drawText(pill, Qt::AlignCenter, QStringLiteral("Search"));
}

// The keyboard under the search's field, its return key reading "open" when there is a hit to open.
void drawSearchKeyboard(QPainter& p, const PhoneGeometry& g, bool hasHit) {
  const double s = g.scale();
  p.fillRect(g.searchKeyboard(), QColor(0x2C, 0x2C, 0x2E));
  // One character per key, in the order of searchKeyRow(). A key beyond the end of its string gets
  // an empty label, since mid() returns nothing there.
  const QString letters[] = {QStringLiteral("QWERTYUIOP"), QStringLiteral("ASDFGHJKL"),
                             QStringLiteral("\u21E7ZXCVBNM\u232B")};
  const QColor key(0x6B, 0x6B, 0x6E);
  const QColor darkKey(0x46, 0x46, 0x49);
  for (int row = 0; row < 4; ++row) {
    const std::vector<QRectF> keys = g.searchKeyRow(row);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const bool last = i + 1 == keys.size();
      // The dark keys are the whole bottom row and the two ends of the third row, which hold shift
      // and backspace.
      const bool wide = row == 3 || (row == 2 && (i == 0 || last));
      QColor fill = wide ? darkKey : key;
      // Only the return key's fill depends on hasHit; its label is the same either way.
      if (row == 3 && last && hasHit) fill = accent;
      roundedRect(p, keys[i], 5 * s, fill);
      p.setPen(Qt::white);
      QString label;
      if (row < 3) {
        label = letters[row].mid(static_cast<qsizetype>(i), 1);
        p.setFont(font(g, 22));
      } else {
        // The bottom row is told apart by position: key 0 is "123", key 1 is "space" and a later
        // one is "open".
        label = i == 0 ? QStringLiteral("123") : i == 1 ? QStringLiteral("space") : QStringLiteral("open");
        p.setFont(font(g, 16));
      }
      p.drawText(keys[i], Qt::AlignCenter, label);
    }
  }
}

// The search over a dimmed home screen: the field, the top hit's icon, the other hits, and the
// keyboard while the field is typed in.
void drawSearch(QPainter& p, const PhoneGeometry& g, const PhoneState& state) {
  const double s = g.scale();
  // An alpha of 242 out of 255 lets about 5% of the home screen show through, so paint() must draw
  // the home screen first.
  p.fillRect(QRectF(0, 0, g.width(), g.height()), QColor(0x1C, 0x1C, 0x1E, 242));
  const QRectF field = g.searchField();
  roundedRect(p, field, 10 * s, QColor(0x3A, 0x3A, 0x3C));
  const QRectF inner = field.adjusted(12 * s, 0, -12 * s, 0);
  p.setFont(font(g, 17));
  if (state.searchText.empty()) {
    p.setPen(QColor(0x8E, 0x8E, 0x93));
    p.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter, state.searchKeyboard ? QStringLiteral("|Search") : QStringLiteral("Search"));
  } else {
    p.setPen(Qt::white);
    p.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               p.fontMetrics().elidedText(text(state.searchText) + (state.searchKeyboard ? QStringLiteral("|") : QString()),
                                          Qt::ElideLeft, int(inner.width())));
  }
  p.setPen(accent);
  p.drawText(g.searchCancel(), Qt::AlignCenter, QStringLiteral("Cancel"));
  if (state.searchHits.empty()) {
    // An empty field has no hits either, but that is not a failed search, so the message needs
    // some text in the field.
    if (!state.searchText.empty()) {
      p.setPen(QColor(0x8E, 0x8E, 0x93));
      p.drawText(g.searchHitRow(1), Qt::AlignCenter, QStringLiteral("No Results"));
    }
    if (state.searchKeyboard) drawSearchKeyboard(p, g, false);
    return;
  }
  const auto& apps = AppCatalogue::apps();
  // Each hit must be an app of the catalogue: the index is used unchecked, and indexOf() gives a
  // negative number for a bundle it does not know.
  const auto appOf = [&](const std::string& bundle) -> const CatalogueApp& {
    return apps[static_cast<std::size_t>(AppCatalogue::indexOf(bundle))];
  };
  p.setPen(QColor(0x8E, 0x8E, 0x93));
  p.setFont(font(g, 13, true));
  const QRectF icon = g.topHitIcon();
  p.drawText(QRectF(16 * s, icon.top() - 26 * s, g.width() - 32 * s, 20 * s), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("Top Hit"));
  const CatalogueApp& top = appOf(state.searchHits.front());
  // The hit that Return and the open key open.
  roundedRect(p, icon.united(g.topHitLabel()).adjusted(-6 * s, -6 * s, 6 * s, 4 * s), 14 * s, QColor(0x3A, 0x3A, 0x3C));
  drawAppIcon(p, g, icon, top);
  p.setPen(Qt::white);
  p.setFont(font(g, 12));
  p.drawText(g.topHitLabel(), Qt::AlignHCenter | Qt::AlignTop, text(top.app.name));
  // Starts at 1 because hit 0 is the top hit drawn above. Row numbers are therefore hit numbers,
  // and row 1 is also where "No Results" goes.
  for (std::size_t i = 1; i < state.searchHits.size(); ++i) {
    const QRectF row = g.searchHitRow(static_cast<int>(i));
    // A row that would be cut by the bottom edge is left out whole, and the ones after it with it.
    if (row.bottom() > g.height()) break;
    const CatalogueApp& app = appOf(state.searchHits[i]);
    const double side = row.height() - 10 * s;
    drawAppIcon(p, g, QRectF(16 * s, row.top() + 5 * s, side, side), app);
    p.setPen(Qt::white);
    p.setFont(font(g, 17));
    p.drawText(row.adjusted(16 * s + side + 12 * s, 0, -16 * s, 0), Qt::AlignLeft | Qt::AlignVCenter, text(app.app.name));
  }
  // Drawn last so that it covers the rows that reach under it.
  if (state.searchKeyboard) drawSearchKeyboard(p, g, true);
}

void drawTitle(QPainter& p, const PhoneGeometry& g, const std::string& name) {
  p.setPen(ink);
  p.setFont(font(g, 30, true));
  p.drawText(g.titleRect(), Qt::AlignLeft | Qt::AlignVCenter, text(name));
}

void drawTextField(QPainter& p, const PhoneGeometry& g, const PhoneState& state) {
  const QRectF field = g.textField();
  const double s = g.scale();
  roundedRect(p, field, 10 * s, Qt::white);
  // The border keeps at least one pixel on small screens, and its colour is what shows focus
  // besides the caret.
  p.setPen(QPen(state.textFieldFocused ? accent : QColor(0xC7, 0xC7, 0xCC), std::max(1.0, 2 * s)));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(field, 10 * s, 10 * s);
  const QRectF inner = field.adjusted(10 * s, 8 * s, -10 * s, -8 * s);
  p.setFont(font(g, 17));
  // The hint shows only in an empty field without focus. An empty field with focus goes on and
  // draws the caret bar alone.
  if (state.typedText.empty() && !state.textFieldFocused) {
    p.setPen(secondaryInk);
    p.drawText(inner, Qt::AlignLeft | Qt::AlignTop, QStringLiteral("Type here"));
    return;
  }
  QString content = text(state.typedText);
  if (state.textFieldFocused) content += QChar(u'|');
  p.setPen(ink);
  const int flags = Qt::TextWordWrap | Qt::TextExpandTabs;
  // When the text outgrows the field, its end stays in view.
  const QRectF needed = p.boundingRect(inner, flags | Qt::AlignTop, content);
  // The saved state confines the clip to this text; without the restore, what is drawn later would
  // be cut to the field.
  p.save();
  p.setClipRect(inner);
  p.drawText(inner, flags | (needed.height() > inner.height() ? Qt::AlignBottom : Qt::AlignTop), content);
  p.restore();
}

void drawList(QPainter& p, const PhoneGeometry& g, const PhoneState& state) {
  const auto& rows = AppCatalogue::listRows();
  const QRectF area = g.listArea();
  const double s = g.scale();
  p.save();
  p.setClipRect(area);
  p.setFont(font(g, 17));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const QRectF row = g.listRowRect(static_cast<int>(i), state.listScrollPx);
    // Skips rows wholly outside the list area. A row partly inside is drawn in full and cut by the
    // clip, so scrolling moves by pixels and not by rows.
    if (row.bottom() < area.top() || row.top() > area.bottom()) continue;
    p.fillRect(row, static_cast<int>(i) == state.selectedListRow ? QColor(0xD1, 0xD1, 0xD6) : QColor(Qt::white));
    p.setPen(ink);
    p.drawText(row.adjusted(20 * s, 0, -20 * s, 0), Qt::AlignLeft | Qt::AlignVCenter, text(rows[i]));
    p.setPen(secondaryInk);
    p.drawText(row.adjusted(20 * s, 0, -16 * s, 0), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral(">"));
    p.fillRect(QRectF(row.left() + 20 * s, row.bottom() - 1, row.width() - 20 * s, 1), QColor(0xC6, 0xC6, 0xC8));
  }
  p.restore();
}

void drawApp(QPainter& p, const PhoneGeometry& g, const PhoneState& state) {
  p.fillRect(QRectF(0, 0, g.width(), g.height()), appBackground);
  const int index = AppCatalogue::indexOf(state.frontBundleIdentifier);
  // A bundle that is not in the catalogue leaves the plain background, without a title.
  if (index < 0) return;
  const CatalogueApp& app = AppCatalogue::apps()[static_cast<std::size_t>(index)];
  drawTitle(p, g, app.app.name);
  if (app.app.bundleIdentifier == PhoneModel::textAppBundleIdentifier) {
    drawTextField(p, g, state);
    return;
  }
  if (app.app.bundleIdentifier == PhoneModel::listAppBundleIdentifier) {
    drawList(p, g, state);
    return;
  }
  const QRectF body = g.bodyRect();
  const double line = 30 * g.scale();
  p.setPen(ink);
  p.setFont(font(g, 18));
  for (std::size_t i = 0; i < app.body.size(); ++i) {
    p.drawText(QRectF(body.left(), body.top() + i * line, body.width(), line),
               Qt::AlignLeft | Qt::AlignVCenter, text(app.body[i]));
  }
}

// Draws the recent apps in the order of state.recentApps, up to PhoneGeometry::switcherSlots
// cards. Each app is drawn at full screen size by drawApp() and scaled down into its card, so a
// card shows the app's current text, scroll and selection.
void drawSwitcher(QPainter& p, const PhoneGeometry& g, const PhoneState& state) {
  p.fillRect(QRectF(0, 0, g.width(), g.height()), QColor(0x3A, 0x3A, 0x3C));
  const double s = g.scale();
  if (state.recentApps.empty()) {
    p.setPen(Qt::white);
    p.setFont(font(g, 18));
    p.drawText(QRectF(0, 0, g.width(), g.height()), Qt::AlignCenter, QStringLiteral("No Recent Apps"));
    return;
  }
  const int cards = std::min(static_cast<int>(state.recentApps.size()), PhoneGeometry::switcherSlots);
  // Each card is a snapshot of its app's screen under the app's name.
  QImage snapshot(g.width(), g.height(), QImage::Format_ARGB32_Premultiplied);
  for (int i = 0; i < cards; ++i) {
    const QRectF card = g.switcherCard(i);
    const std::string& bundle = state.recentApps[static_cast<std::size_t>(i)];
    PhoneState appState = state;
    appState.frontBundleIdentifier = bundle;
    appState.overlay = Overlay::none;
    // Without focus, the card shows no caret, and an empty text field shows its hint.
    appState.textFieldFocused = false;
    {
      // The block ends this painter before the snapshot is read below and before the next card
      // opens a new painter on the same image.
      QPainter sp(&snapshot);
      sp.setRenderHint(QPainter::Antialiasing, true);
      drawApp(sp, g, appState);
    }
    const QRectF label(card.left(), card.top(), card.width(), 24 * s);
    p.setPen(Qt::white);
    p.setFont(font(g, 15, true));
    p.drawText(label, Qt::AlignLeft | Qt::AlignVCenter, text(AppCatalogue::nameOf(bundle)));
    // The snapshot keeps the screen's proportions inside the card.
    const double shotHeight = card.height() - label.height();
    // The width is limited by the card or by the height left under the label, whichever is
    // tighter. For a 400 x 800 screen and 300 pixels of height, a card 200 wide gives 150 x 300,
    // and a card 120 wide gives 120 x 240.
    const double shotWidth = std::min(card.width(), shotHeight * g.width() / g.height());
    const QRectF shot(card.left(), label.bottom(), shotWidth, shotWidth * g.height() / g.width());
    QPainterPath clip;
    clip.addRoundedRect(shot, 12 * s, 12 * s);
    p.save();
    p.setClipPath(clip);
    p.drawImage(shot, snapshot);
    p.restore();
  }
}

void drawControlCenter(QPainter& p, const PhoneGeometry& g, const PhoneState& state) {
  p.fillRect(QRectF(0, 0, g.width(), g.height()), QColor(0, 0, 0, 150));
  const QRectF panel = g.controlCenterPanel();
  const double s = g.scale();
  roundedRect(p, panel, 24 * s, QColor(0x2C, 0x2C, 0x2E));
  p.setPen(Qt::white);
  p.setFont(font(g, 18, true));
  const QRectF heading(panel.left() + 16 * s, panel.top() + 10 * s, panel.width() - 32 * s, 30 * s);
  p.drawText(heading, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Control Center"));
  const QString tiles[] = {QStringLiteral("Airplane Mode"), QStringLiteral("Wi-Fi"),
                           QStringLiteral("Bluetooth"), QStringLiteral("Cellular")};
  // The 48 units are the two side margins and the gap between the columns, 16 each. At scale 1 a
  // panel 368 wide gives tiles of 160, at 16 and 192 from its left edge.
  const double tileW = (panel.width() - 48 * s) / 2;
  const double tileH = panel.height() * 0.22;
  p.setFont(font(g, 14));
  for (int i = 0; i < 4; ++i) {
    // i % 2 picks the column and i / 2 the row, so tiles 0 and 1 are on top and 2 and 3 below.
    // Their colours are fixed and reflect no state.
    const QRectF tile(panel.left() + 16 * s + (i % 2) * (tileW + 16 * s),
                      heading.bottom() + 10 * s + (i / 2) * (tileH + 12 * s), tileW, tileH);
    roundedRect(p, tile, 14 * s, i == 0 ? QColor(0x48, 0x48, 0x4A) : accent);
    p.setPen(Qt::white);
    p.drawText(tile, Qt::AlignCenter, tiles[i]);
  }
  const QRectF slider(panel.left() + 16 * s, panel.bottom() - 16 * s - tileH * 0.5,
                      panel.width() - 32 * s, tileH * 0.5);
  roundedRect(p, slider, 10 * s, QColor(0x48, 0x48, 0x4A));
  // Mute shows an empty slider while state.volume keeps its level. The divisor is a double because
  // integer division would give 0 for every level below the maximum: level 4 of 16 is 0.25.
  const double level = state.muted ? 0.0 : state.volume / double(PhoneModel::maxVolume);
  roundedRect(p, QRectF(slider.left(), slider.top(), slider.width() * level, slider.height()), 10 * s, Qt::white);
  p.setPen(QColor(0x8E, 0x8E, 0x93));
  p.drawText(slider.adjusted(10 * s, 0, -10 * s, 0), Qt::AlignRight | Qt::AlignVCenter,
             state.muted ? QStringLiteral("Muted") : QStringLiteral("Volume"));
}

void drawVolumeIndicator(QPainter& p, const PhoneGeometry& g, const PhoneState& state) {
  const QRectF bar = g.volumeIndicator();
  const double radius = bar.width() / 2;
  roundedRect(p, bar, radius, QColor(0x48, 0x48, 0x4A, 230));
  const double level = state.muted ? 0.0 : state.volume / double(PhoneModel::maxVolume);
  const double filled = bar.height() * level;
  // Fills upwards from the bottom: at level 4 of 16, a bar 160 pixels high has its lowest 40
  // filled.
  roundedRect(p, QRectF(bar.left(), bar.bottom() - filled, bar.width(), filled), radius, Qt::white);
  p.setPen(Qt::white);
  p.setFont(font(g, 12, true));
  const QString label = state.muted ? QStringLiteral("Muted") : QString::number(state.volume);
  p.drawText(QRectF(bar.left(), bar.bottom() + 2 * g.scale(), 60 * g.scale(), 16 * g.scale()),
             Qt::AlignLeft | Qt::AlignTop, label);
}

// The whole screen, drawn from nothing.
void paint(QImage& image, const PhoneState& state, const PhoneGeometry& g, const QString& clock) {
  // The fill also sets every pixel of an image that draw() has just allocated uninitialised, so it
  // must come before the return for a dark screen.
  image.fill(Qt::black);
  if (!state.screenOn) return;
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  const bool home = state.frontBundleIdentifier == PhoneModel::homeBundleIdentifier;
  switch (state.overlay) {
    case Overlay::switcher:
      drawSwitcher(p, g, state);
      break;
    case Overlay::search:
      // The search always lies over the home screen, whichever app is in front.
      drawHome(p, g);
      drawSearch(p, g, state);
      break;
    case Overlay::none:
    // Control Center needs the screen under it drawn first, because its dimming layer is
    // translucent; the panel itself follows after the switch.
    case Overlay::controlCenter:
      if (home) {
        drawHome(p, g);
      } else {
        drawApp(p, g, state);
      }
      break;
  }
  // White reads on the wallpaper and on the darkened overlays; dark ink is for an app with nothing
  // over it. The status bar comes after Control Center so that it is not dimmed.
  const bool lightInk = home || state.overlay != Overlay::none;
  if (state.overlay == Overlay::controlCenter) drawControlCenter(p, g, state);
  drawStatusBar(p, g, lightInk ? QColor(Qt::white) : ink, clock);
  roundedRect(p, g.homeIndicator(), g.homeIndicator().height() / 2, lightInk ? QColor(Qt::white) : ink);
  if (state.volumeIndicatorVisible) drawVolumeIndicator(p, g, state);
}

// Everything a picture is drawn from: the same key draws the same pixels.
struct PictureKey {
  PhoneState state;  // its counters cleared: they are not drawn
  int geometryWidth = 0;
  int geometryHeight = 0;
  QSize size;
  QImage::Format format = QImage::Format_Invalid;
  QString clock;
  friend bool operator==(const PictureKey&, const PictureKey&) = default;
};

// A phone at tens of frames a second mostly draws the same screen again under a new frame stamp.
// The pictures drawn last are kept, numbered, and the images they were copied into are noted by
// QImage::cacheKey(), which changes with every write access to an image's pixels (a painter's,
// bits()', or the copy a shared image makes on writing): an image whose key is unchanged holds
// what was noted. Drawing a kept picture again into such an image restores only what the phone's
// own code noted it drew over since (the stamp), instead of painting the whole screen.
class PictureCache {
 public:
  // Handed out by value: the copy shares the pixels through QImage and stays valid after the cache
  // drops its own entry.
  struct Picture {
    PictureKey key;
    std::uint64_t number = 0;
    QImage image;  // never written once kept, so any thread may read it
  };
  // Says that the image with this key holds the numbered picture, except within drawnOver. The
  // number may outlive its picture; numbers are not reused, so such an entry matches no later
  // picture.
  struct Held {
    qint64 imageKey = 0;
    std::uint64_t picture = 0;
    QRect drawnOver;
  };

  static PictureCache& instance() {
    static PictureCache cache;
    return cache;
  }

  std::optional<Picture> find(const PictureKey& key) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(pictures_.begin(), pictures_.end(), [&](const Picture& p) { return p.key == key; });
    if (found == pictures_.end()) return std::nullopt;
    // Moves the found picture to the front and keeps the order of the others, so keep() drops the
    // one unused for longest.
    std::rotate(pictures_.begin(), found, found + 1);
    return pictures_.front();
  }

  // Does not look for an equal key. Two threads that both missed the same screen keep two pictures
  // with different numbers, and find() then returns the one nearer the front.
  Picture keep(PictureKey key, QImage image) {
    std::lock_guard lock(mutex_);
    pictures_.insert(pictures_.begin(), Picture{std::move(key), ++lastNumber_, std::move(image)});
    if (pictures_.size() > keptPictures) pictures_.pop_back();
    return pictures_.front();
  }

  std::optional<Held> held(const QImage& image) {
    std::lock_guard lock(mutex_);
    const auto found = findHeld(image.cacheKey());
    if (found == held_.end()) return std::nullopt;
    return *found;
  }

  // Call this after the copy, since writing the pixels changes the key. When nothing had to be
  // copied the key is still the old one, and forget() keeps it from being listed twice.
  void noteHeld(const QImage& image, std::uint64_t picture) {
    std::lock_guard lock(mutex_);
    forget(image.cacheKey());
    held_.push_front(Held{image.cacheKey(), picture, QRect()});
    if (held_.size() > heldImages) held_.pop_back();
  }

  // Moves the entry from the key before the drawing to the key after it; otherwise the image would
  // no longer be recognised. An unknown key is ignored, which costs a whole copy at the next
  // draw().
  void noteDrawnOver(qint64 keyBefore, const QImage& image, const QRect& area) {
    std::lock_guard lock(mutex_);
    const auto found = findHeld(keyBefore);
    if (found == held_.end()) return;
    found->imageKey = image.cacheKey();
    // Unites into one bounding rectangle, so two small areas in opposite corners make the next
    // restore cover nearly the whole image.
    found->drawnOver |= area;
  }

 private:
  // Enough for two phones drawing at once; a feed's spare images and its frames in flight.
  static constexpr std::size_t keptPictures = 2;
  static constexpr std::size_t heldImages = 16;

  std::deque<Held>::iterator findHeld(qint64 imageKey) {
    return std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.imageKey == imageKey; });
  }
  void forget(qint64 imageKey) {
    held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.imageKey == imageKey; }),
                held_.end());
  }

  std::mutex mutex_;
  std::vector<Picture> pictures_;  // the most recently used first
  std::deque<Held> held_;          // the most recently drawn first
  std::uint64_t lastNumber_ = 0;
};

// Copies `area` of `from` into `to`, both of one size and format.
void copyArea(const QImage& from, QImage& to, const QRect& area) {
  const QRect rows = area & from.rect();
  // Returns before bits(), which would change the target's cacheKey() and detach shared pixels
  // although nothing is to be written.
  if (rows.isEmpty()) return;
  const int pixelBytes = from.depth() / 8;
  uchar* target = to.bits();
  const uchar* source = from.constBits();
  const auto targetStride = static_cast<std::size_t>(to.bytesPerLine());
  const auto sourceStride = static_cast<std::size_t>(from.bytesPerLine());
  // In bytes: with 4 bytes a pixel, an area at x = 10 that is 20 wide gives an offset of 40 and a
  // length of 80.
  const auto offset = static_cast<std::size_t>(rows.x() * pixelBytes);
  const auto length = static_cast<std::size_t>(rows.width() * pixelBytes);
  // A single copy, row padding included, is possible only when both strides agree; otherwise even
  // a full image goes row by row.
  if (rows == from.rect() && targetStride == sourceStride) {
    std::memcpy(target, source, static_cast<std::size_t>(from.sizeInBytes()));
    return;
  }
  // QRect::bottom() is the last row inside the rectangle, hence <=.
  for (int y = rows.top(); y <= rows.bottom(); ++y)
    std::memcpy(target + static_cast<std::size_t>(y) * targetStride + offset,
                source + static_cast<std::size_t>(y) * sourceStride + offset, length);
}

}  // namespace

void PhoneRenderer::draw(QImage& image, const PhoneState& state, const PhoneGeometry& g) {
  PictureKey key{state, g.width(), g.height(), image.size(), image.format(), clockText(state)};
  // The counters change with input that leaves the screen as it was, so keeping them in the key
  // would force needless repaints.
  key.state.counters = {};
  // Only pixels are copied: an image drawn at another scale, or under a byte a pixel, is painted
  // whole (the phone draws none).
  if (image.isNull() || image.depth() % 8 != 0 || image.devicePixelRatio() != 1) {
    paint(image, state, g, key.clock);
    return;
  }
  PictureCache& cache = PictureCache::instance();
  auto picture = cache.find(key);
  if (!picture) {
    // Painted into a separate image and moved into the cache, so that no drawing by the caller can
    // reach the kept pixels.
    QImage drawn(image.size(), image.format());
    paint(drawn, state, g, key.clock);
    picture = cache.keep(key, std::move(drawn));
  }
  // Read before copyArea(), whose write changes the image's key. If the image holds picture 7 with
  // a corner drawn over and 7 is wanted again, only that corner is copied; if it holds picture 6
  // or is unknown, the whole image is.
  const auto held = cache.held(image);
  copyArea(picture->image, image, held && held->picture == picture->number ? held->drawnOver : image.rect());
  cache.noteHeld(image, picture->number);
}

// keyBefore is the image's cacheKey() from just before the drawing, and area must cover all that
// was drawn since. Pixels changed outside it would be taken for the picture's own and left in
// place by the next draw().
void PhoneRenderer::drewOver(qint64 keyBefore, const QImage& image, const QRect& area) {
  PictureCache::instance().noteDrawnOver(keyBefore, image, area);
}

// Two images with the same picture number show the same pixels outside their drawnOver areas. The
// result is empty when the image was written without a call to drewOver(), or when newer entries
// pushed its own out.
std::optional<PhoneRenderer::Drawn> PhoneRenderer::drawnIn(const QImage& image) {
  const auto held = PictureCache::instance().held(image);
  if (!held) return std::nullopt;
  return Drawn{held->picture, held->drawnOver};
}

// The held time, or the phone's wall clock as a person reads it in the status bar.
QString PhoneRenderer::clockText(const PhoneState& state) {
  if (!state.heldClock.empty()) return QString::fromStdString(state.heldClock);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  // "23:59" takes 5 characters and a terminator, which fits in 8.
  char buffer[8];
  std::strftime(buffer, sizeof buffer, "%H:%M", &local);
  return QString::fromLatin1(buffer);
}

}  // namespace phonesim

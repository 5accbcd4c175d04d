#include "PhoneModel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <QImage>
#include <QString>

#include "AppCatalogue.h"
#include "FrameStampCodec.h"
#include "LayoutKeymap.h"
#include "PhoneGeometry.h"
#include "PhoneRenderer.h"

namespace phonesim {

namespace {

// Gesture thresholds, as fractions of the screen's height or width.
constexpr double bottomEdge = 0.95;       // a swipe up from the bottom starts below this
constexpr double topEdge = 0.06;          // a swipe down to Control Center starts above this
constexpr double controlCenterLeft = 0.6; // ... and right of this
constexpr double swipeTravel = 0.08;      // the least travel that makes an edge swipe
constexpr double switcherTravel = 0.6;    // a swipe up this long opens the switcher
constexpr double tapSlop = 0.03;          // a touch that stays this close is a tap
constexpr double moveSlop = 0.01;         // smaller moves count as the finger holding still
constexpr std::uint64_t switcherPauseNs = 250'000'000;
// The text field keeps at most this much, the search field less; further characters are dropped.
constexpr std::size_t maxTypedBytes = 64 * 1024;
constexpr std::size_t maxSearchBytes = 256;

constexpr std::uint16_t consumerPage = 12;
constexpr std::uint16_t homeUsage = 64;
constexpr std::uint16_t lockUsage = 48;
constexpr std::uint16_t volumeUpUsage = 233;
constexpr std::uint16_t volumeDownUsage = 234;
constexpr std::uint16_t muteUsage = 226;
constexpr std::uint16_t siriUsage = 207;

constexpr std::uint16_t returnUsage = 40;
constexpr std::uint16_t keypadEnterUsage = 88;
constexpr std::uint16_t backspaceUsage = 42;
constexpr std::uint16_t tabUsage = 43;
constexpr std::uint16_t vUsage = 25;

bool commandHeld(const std::vector<std::uint16_t>& usages);

bool isModifier(std::uint16_t usage) { return usage >= 224 && usage <= 231; }

bool held(const std::vector<std::uint16_t>& usages, std::uint16_t usage) {
  return std::binary_search(usages.begin(), usages.end(), usage);
}

std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Removes the last UTF-8 character.
void eraseLastCharacter(std::string& text) {
  while (!text.empty()) {
    const bool lead = (static_cast<unsigned char>(text.back()) & 0xC0) != 0x80;
    text.pop_back();
    if (lead) return;
  }
}

bool commandHeld(const std::vector<std::uint16_t>& usages) { return held(usages, 227) || held(usages, 231); }

QString qtext(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// Installed apps whose names hold the query (case and surrounding spaces ignored), best first: a
// name equal to it, then names that begin with it, then names with a word that begins with it,
// then the rest, each group in home-screen order.
std::vector<std::string> searchHits(const std::string& query) {
  const QString wanted = qtext(query).trimmed();
  if (wanted.isEmpty()) return {};
  std::vector<std::pair<int, std::string>> ranked;
  for (const CatalogueApp& entry : AppCatalogue::apps()) {
    const QString name = qtext(entry.app.name);
    const qsizetype at = name.indexOf(wanted, 0, Qt::CaseInsensitive);
    if (at < 0) continue;
    int rank = 3;
    if (name.compare(wanted, Qt::CaseInsensitive) == 0) {
      rank = 0;
    } else if (at == 0) {
      rank = 1;
    } else if (name.at(at - 1).isSpace()) {
      rank = 2;
    }
    ranked.emplace_back(rank, entry.app.bundleIdentifier);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> hits;
  for (auto& [rank, bundle] : ranked) hits.push_back(std::move(bundle));
  return hits;
}

// A one-line field takes pasted line breaks and tabs as spaces.
std::string oneLine(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return text;
}

}  // namespace

struct PhoneModel::Impl {
  explicit Impl(PhoneConfig c) : config(c), geometry(c.width, c.height) {
    state.frontBundleIdentifier = std::string(homeBundleIdentifier);
    state.heldClock = c.heldClock;
  }

  struct Gesture {
    bool tracking = false;  // a finger went down on a lit screen and has not been released
    QPointF start;        // normalised 0..1
    QPointF lastMove;     // normalised, where the finger last moved noticeably
    std::uint64_t lastMoveNs = 0;
    double maxDistance = 0;  // normalised, from the start
    int listScrollAtStart = 0;
    bool scrollsList = false;
  };

  PhoneConfig config;
  PhoneGeometry geometry;
  PhoneState state;
  std::uint64_t launchDueNs = 0;
  std::uint64_t volumeIndicatorUntilNs = 0;
  Gesture gesture;
  std::string pendingAccent;  // a dead key waiting for the next character
  std::function<void(const AppStateEvent&)> listener;

  static QPointF normalised(std::uint16_t x, std::uint16_t y) { return {x / 65535.0, y / 65535.0}; }

  bool textFieldFocused() const {
    return state.screenOn && state.overlay == Overlay::none &&
           state.frontBundleIdentifier == textAppBundleIdentifier;
  }
  bool searching() const { return state.screenOn && state.overlay == Overlay::search; }
  // The field that keys type into, if any.
  std::string* focusedField() {
    if (searching()) return &state.searchText;
    if (textFieldFocused()) return &state.typedText;
    return nullptr;
  }

  void notify(const std::string& bundle, bool foreground, std::uint64_t nowNs) {
    if (!listener) return;
    AppStateEvent event;
    event.bundleIdentifier = bundle;
    event.appName = AppCatalogue::nameOf(bundle);
    event.stateDescription = foreground ? "Foreground Running" : "Background Running";
    event.state = foreground ? AppStateEvent::foregroundState : AppStateEvent::backgroundState;
    event.timeNs = nowNs;
    listener(event);
  }

  void setFront(const std::string& bundle, std::uint64_t nowNs) {
    if (bundle == state.frontBundleIdentifier) return;
    const std::string previous = state.frontBundleIdentifier;
    state.frontBundleIdentifier = bundle;
    if (bundle != homeBundleIdentifier) {
      auto& recents = state.recentApps;
      recents.erase(std::remove(recents.begin(), recents.end(), bundle), recents.end());
      recents.insert(recents.begin(), bundle);
    }
    pendingAccent.clear();
    // The listener may call back into the model; the state is complete before it runs.
    notify(previous, false, nowNs);
    notify(bundle, true, nowNs);
  }

  void setOverlay(Overlay overlay) {
    if (overlay != state.overlay && (overlay == Overlay::search || state.overlay == Overlay::search)) {
      // The search opens empty and its field keeps nothing once it is gone.
      state.searchText.clear();
      state.searchHits.clear();
      pendingAccent.clear();
      state.searchKeyboard = overlay == Overlay::search;
    }
    state.overlay = overlay;
  }

  void goHome(std::uint64_t nowNs) {
    state.pendingLaunch.clear();
    setOverlay(Overlay::none);
    setFront(std::string(homeBundleIdentifier), nowNs);
  }

  void openSearchHit(int index, std::uint64_t nowNs) {
    if (index < 0 || index >= static_cast<int>(state.searchHits.size())) return;
    // A copy: the launch closes the search, and its hits with it.
    const std::string bundle = state.searchHits[static_cast<std::size_t>(index)];
    startLaunch(bundle, nowNs);
  }

  void startLaunch(const std::string& bundle, std::uint64_t nowNs) {
    ++state.counters.launches;
    setOverlay(Overlay::none);
    if (bundle == state.frontBundleIdentifier) {
      state.pendingLaunch.clear();
      return;
    }
    state.pendingLaunch = bundle;
    launchDueNs = nowNs + config.launchDelayNs;
    runTimers(nowNs);
  }

  void runTimers(std::uint64_t nowNs) {
    if (!state.pendingLaunch.empty() && nowNs >= launchDueNs) {
      const std::string bundle = std::move(state.pendingLaunch);
      state.pendingLaunch.clear();
      setFront(bundle, nowNs);
    }
    if (state.volumeIndicatorVisible && nowNs >= volumeIndicatorUntilNs) {
      state.volumeIndicatorVisible = false;
    }
  }

  void showVolume(std::uint64_t nowNs) {
    state.volumeIndicatorVisible = true;
    volumeIndicatorUntilNs = nowNs + volumeIndicatorNs;
  }

  void beginTouch(QPointF point, std::uint64_t nowNs) {
    gesture = Gesture{};
    gesture.tracking = true;
    gesture.start = point;
    gesture.lastMove = point;
    gesture.lastMoveNs = nowNs;
    gesture.listScrollAtStart = state.listScrollPx;
    // Edge swipes never scroll the list under them.
    gesture.scrollsList = state.overlay == Overlay::none &&
                          state.frontBundleIdentifier == listAppBundleIdentifier &&
                          point.y() < bottomEdge && point.y() > topEdge;
  }

  void moveTouch(QPointF point, std::uint64_t nowNs) {
    const QPointF fromStart = point - gesture.start;
    gesture.maxDistance = std::max(gesture.maxDistance, std::hypot(fromStart.x(), fromStart.y()));
    const QPointF fromLast = point - gesture.lastMove;
    if (std::hypot(fromLast.x(), fromLast.y()) > moveSlop) {
      gesture.lastMove = point;
      gesture.lastMoveNs = nowNs;
    }
    if (gesture.scrollsList && gesture.maxDistance >= tapSlop) {
      const int rows = static_cast<int>(AppCatalogue::listRows().size());
      const double draggedPx = fromStart.y() * geometry.height();
      state.listScrollPx = std::clamp(static_cast<int>(std::lround(gesture.listScrollAtStart - draggedPx)),
                                      0, geometry.maxListScroll(rows));
    }
  }

  void endTouch(QPointF point, QPointF pixel, std::uint64_t nowNs) {
    // The release's position counts for the travel but not as a movement: the pause before a
    // release is measured from the last contact that moved.
    moveTouch(point, gesture.lastMoveNs);
    const double up = gesture.start.y() - point.y();
    const double down = -up;
    if (gesture.start.y() >= bottomEdge && up >= swipeTravel) {
      const bool paused = nowNs >= gesture.lastMoveNs && nowNs - gesture.lastMoveNs >= switcherPauseNs;
      if (state.overlay == Overlay::controlCenter) {
        setOverlay(Overlay::none);
      } else if (state.overlay == Overlay::none && (paused || up >= switcherTravel)) {
        setOverlay(Overlay::switcher);
      } else {
        goHome(nowNs);
      }
      return;
    }
    if (gesture.start.y() <= topEdge && gesture.start.x() >= controlCenterLeft && down >= swipeTravel) {
      setOverlay(Overlay::controlCenter);
      return;
    }
    if (gesture.maxDistance < tapSlop) tap(pixel, nowNs);
  }

  void tap(QPointF pixel, std::uint64_t nowNs) {
    switch (state.overlay) {
      case Overlay::controlCenter:
        if (!geometry.controlCenterPanel().contains(pixel)) setOverlay(Overlay::none);
        return;
      case Overlay::search:
        searchTap(pixel, nowNs);
        return;
      case Overlay::switcher: {
        const int card = geometry.switcherCardAt(pixel, static_cast<int>(state.recentApps.size()));
        if (card >= 0) {
          startLaunch(state.recentApps[static_cast<std::size_t>(card)], nowNs);
        } else {
          goHome(nowNs);
        }
        return;
      }
      case Overlay::none:
        break;
    }
    const std::string& front = state.frontBundleIdentifier;
    if (front == homeBundleIdentifier) {
      if (geometry.searchPill().contains(pixel)) {
        setOverlay(Overlay::search);
        return;
      }
      const auto& apps = AppCatalogue::apps();
      const int icon = geometry.iconAt(pixel, static_cast<int>(apps.size()));
      if (icon >= 0) startLaunch(apps[static_cast<std::size_t>(icon)].app.bundleIdentifier, nowNs);
    } else if (front == listAppBundleIdentifier) {
      const int row = geometry.listRowAt(pixel, state.listScrollPx,
                                         static_cast<int>(AppCatalogue::listRows().size()));
      if (row >= 0) state.selectedListRow = row;
    }
  }

  // While the field is typed in, the keyboard covers the bottom of the screen and a touch on the
  // hits only ends the typing: the keyboard goes down and the top hit stays the one Return opens.
  // A hit opens with a tap once the keyboard is down, or from the keyboard's open key.
  void searchTap(QPointF pixel, std::uint64_t nowNs) {
    if (geometry.searchCancel().contains(pixel)) {
      setOverlay(Overlay::none);
    } else if (geometry.searchField().contains(pixel)) {
      state.searchKeyboard = true;
    } else if (!state.searchKeyboard) {
      openSearchHit(geometry.searchHitAt(pixel, static_cast<int>(state.searchHits.size())), nowNs);
    } else if (!geometry.searchKeyboard().contains(pixel)) {
      state.searchKeyboard = false;
    } else if (geometry.searchOpenKeyArea().contains(pixel)) {
      openSearchHit(0, nowNs);
    }
  }

  // Appends to the focused field; false, with nothing added, past the field's bound.
  bool append(std::string& field, std::string_view text) {
    const std::size_t bound = &field == &state.searchText ? maxSearchBytes : maxTypedBytes;
    if (field.size() + text.size() > bound) {
      ++state.counters.keysIgnored;
      return false;
    }
    field += text;
    state.counters.charactersTyped += codePoints(text);
    return true;
  }

  void edited(std::string& field) {
    if (&field != &state.searchText) return;
    state.searchHits = searchHits(state.searchText);
    // Typing in the field brings its keyboard back up.
    state.searchKeyboard = true;
  }

  void press(std::uint16_t usage, const std::vector<std::uint16_t>& usages,
             const std::optional<std::string>& clipboard, std::uint64_t nowNs) {
    std::string* field = focusedField();
    if (field && usage == vUsage && commandHeld(usages)) {
      // Command-V pastes the shared clipboard's text, when there is some.
      if (!clipboard || clipboard->empty()) {
        ++state.counters.keysIgnored;
        return;
      }
      pendingAccent.clear();
      if (append(*field, field == &state.searchText ? oneLine(*clipboard) : *clipboard)) ++state.counters.pastes;
      edited(*field);
      return;
    }
    const bool shortcut = held(usages, 224) || held(usages, 228) || commandHeld(usages);
    if (!field || shortcut) {
      ++state.counters.keysIgnored;
      return;
    }
    const bool search = field == &state.searchText;
    if (usage == backspaceUsage) {
      if (!pendingAccent.empty()) {
        pendingAccent.clear();
      } else {
        eraseLastCharacter(*field);
      }
      edited(*field);
      return;
    }
    std::string text;
    if (usage == returnUsage || usage == keypadEnterUsage) {
      if (search) {
        // Return opens the top hit.
        pendingAccent.clear();
        openSearchHit(0, nowNs);
        return;
      }
      text = "\n";
    } else if (usage == tabUsage) {
      if (search) {
        ++state.counters.keysIgnored;
        return;
      }
      text = "\t";
    } else {
      const bool shift = held(usages, 225) || held(usages, 229);
      const bool option = held(usages, 226) || held(usages, 230);
      const auto output = LayoutKeymap::forLayout(config.layout).output(usage, shift, option);
      if (!output) {
        ++state.counters.keysIgnored;
        return;
      }
      if (output->dead) {
        // A second dead key types the first accent and waits with the new one.
        if (!pendingAccent.empty()) append(*field, pendingAccent);
        pendingAccent = std::string(output->text);
        edited(*field);
        return;
      }
      text = std::string(output->text);
    }
    if (!pendingAccent.empty()) {
      text = LayoutKeymap::compose(pendingAccent, text);
      pendingAccent.clear();
    }
    append(*field, text);
    edited(*field);
  }
};

namespace {
PhoneConfig checked(PhoneConfig config) {
  if (config.width < PhoneModel::minSide || config.width > PhoneModel::maxSide ||
      config.height < PhoneModel::minSide || config.height > PhoneModel::maxSide) {
    throw std::invalid_argument("phone screen size out of range");
  }
  return config;
}
}  // namespace

PhoneModel::PhoneModel(PhoneConfig config) : impl_(std::make_unique<Impl>(checked(config))) {}
PhoneModel::~PhoneModel() = default;
PhoneModel::PhoneModel(PhoneModel&&) noexcept = default;
PhoneModel& PhoneModel::operator=(PhoneModel&&) noexcept = default;

const PhoneConfig& PhoneModel::config() const { return impl_->config; }

void PhoneModel::setKeyboardLayout(KeyboardLayout layout) {
  impl_->config.layout = layout;
  // An accent of the old layout does not compose with the new one's keys.
  impl_->pendingAccent.clear();
}

std::vector<PhoneApp> PhoneModel::apps() const {
  std::vector<PhoneApp> list;
  for (const CatalogueApp& entry : AppCatalogue::apps()) list.push_back(entry.app);
  return list;
}

std::string PhoneModel::frontBundleIdentifier() const { return impl_->state.frontBundleIdentifier; }

bool PhoneModel::launch(const std::string& bundleIdentifier, std::uint64_t nowNs) {
  impl_->runTimers(nowNs);
  if (AppCatalogue::indexOf(bundleIdentifier) < 0) return false;
  impl_->startLaunch(bundleIdentifier, nowNs);
  return true;
}

void PhoneModel::touch(bool contact, std::uint16_t x, std::uint16_t y, std::uint64_t nowNs) {
  Impl& d = *impl_;
  d.runTimers(nowNs);
  ++d.state.counters.touches;
  const bool wasDown = d.state.fingerDown;
  d.state.fingerDown = contact;
  if (contact) d.state.finger = {x, y};
  if (!d.state.screenOn) {
    d.gesture.tracking = false;
    return;
  }
  const QPointF point = Impl::normalised(x, y);
  if (contact && !wasDown) {
    d.beginTouch(point, nowNs);
  } else if (!d.gesture.tracking) {
    // The finger went down while the screen was off: it does nothing until lifted.
  } else if (contact) {
    d.moveTouch(point, nowNs);
  } else {
    d.gesture.tracking = false;
    d.endTouch(point, d.geometry.toPixels(x, y), nowNs);
  }
}

bool PhoneModel::pastes(const std::vector<std::uint16_t>& heldUsages) const {
  const Impl& d = *impl_;
  return (d.searching() || d.textFieldFocused()) && std::find(heldUsages.begin(), heldUsages.end(), vUsage) != heldUsages.end() &&
         !held(d.state.heldUsages, vUsage) &&
         std::any_of(heldUsages.begin(), heldUsages.end(), [](std::uint16_t u) { return u == 227 || u == 231; });
}

void PhoneModel::keyboardReport(const std::vector<std::uint16_t>& heldUsages, std::uint64_t nowNs,
                                const std::optional<std::string>& clipboard) {
  Impl& d = *impl_;
  d.runTimers(nowNs);
  ++d.state.counters.keyReports;
  std::vector<std::uint16_t> usages = heldUsages;
  std::sort(usages.begin(), usages.end());
  usages.erase(std::unique(usages.begin(), usages.end()), usages.end());
  const std::vector<std::uint16_t> previous = std::move(d.state.heldUsages);
  d.state.heldUsages = usages;
  for (const std::uint16_t usage : usages) {
    if (isModifier(usage) || held(previous, usage)) continue;
    if (!d.state.screenOn) {
      ++d.state.counters.keysIgnored;
      continue;
    }
    d.press(usage, usages, clipboard, nowNs);
  }
}

void PhoneModel::button(std::uint16_t page, std::uint16_t usage, bool down, std::uint64_t nowNs) {
  Impl& d = *impl_;
  d.runTimers(nowNs);
  ++d.state.counters.buttons;
  const bool known = page == consumerPage &&
                     (usage == homeUsage || usage == lockUsage || usage == volumeUpUsage ||
                      usage == volumeDownUsage || usage == muteUsage || usage == siriUsage);
  if (!known) {
    ++d.state.counters.unknownButtons;
    return;
  }
  if (!down) return;
  switch (usage) {
    case homeUsage:
      if (!d.state.screenOn) {
        d.state.screenOn = true;
      } else {
        d.goHome(nowNs);
      }
      break;
    case lockUsage:
      d.state.screenOn = !d.state.screenOn;
      if (!d.state.screenOn) {
        d.setOverlay(Overlay::none);
        d.gesture.tracking = false;
      }
      break;
    case volumeUpUsage:
    case volumeDownUsage:
      d.state.volume = std::clamp(d.state.volume + (usage == volumeUpUsage ? 1 : -1), 0, maxVolume);
      d.state.muted = false;
      d.showVolume(nowNs);
      break;
    case muteUsage:
      d.state.muted = !d.state.muted;
      d.showVolume(nowNs);
      break;
    default:
      // Siri: the simulated phone has no assistant, so the press is accepted and does nothing.
      break;
  }
}

void PhoneModel::advance(std::uint64_t nowNs) { impl_->runTimers(nowNs); }

void PhoneModel::render(QImage& target, std::uint64_t frameNumber, std::uint64_t stampNs) {
  Impl& d = *impl_;
  if (target.width() != d.config.width || target.height() != d.config.height ||
      target.format() != QImage::Format_ARGB32) {
    target = QImage(d.config.width, d.config.height, QImage::Format_ARGB32);
  }
  ++d.state.counters.framesRendered;
  PhoneRenderer::draw(target, state(), d.geometry);
  FrameStampCodec::draw(target, FrameStamp{frameNumber, stampNs});
}

std::optional<FrameStamp> PhoneModel::readFrameStamp(const std::uint8_t* bgra, int width, int height,
                                                     int stride) {
  return FrameStampCodec::read(bgra, width, height, stride);
}

PhoneState PhoneModel::state() const {
  PhoneState snapshot = impl_->state;
  snapshot.textFieldFocused = impl_->textFieldFocused();
  return snapshot;
}

void PhoneModel::setAppStateListener(std::function<void(const AppStateEvent&)> listener) {
  impl_->listener = std::move(listener);
}

std::optional<TouchPoint> PhoneModel::iconCenter(const std::string& bundleIdentifier) const {
  const int index = AppCatalogue::indexOf(bundleIdentifier);
  if (index < 0) return std::nullopt;
  return impl_->geometry.toTouch(impl_->geometry.iconRect(index).center());
}

TouchPoint PhoneModel::textFieldCenter() const {
  return impl_->geometry.toTouch(impl_->geometry.textField().center());
}

std::vector<std::string> PhoneModel::listRows() const { return AppCatalogue::listRows(); }

std::optional<TouchPoint> PhoneModel::listRowCenter(int row) const {
  const int rows = static_cast<int>(AppCatalogue::listRows().size());
  if (row < 0 || row >= rows) return std::nullopt;
  const PhoneGeometry& g = impl_->geometry;
  const QPointF center = g.listRowRect(row, impl_->state.listScrollPx).center();
  if (g.listRowAt(center, impl_->state.listScrollPx, rows) != row) return std::nullopt;
  return g.toTouch(center);
}

}  // namespace phonesim

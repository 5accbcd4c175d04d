// A phone that restarts, or whose screen changes size, under the running program: the window (and
// the frame route) must show what the phone shows now, judged by the pixels the X server holds for
// the window against the phone's own picture.
#include "RunningProgramFixture.h"

#include "ControlKit/TessaraySettings.h"
#include "Platform/Defaults/UserDefaults.h"

#include "PhoneModel.h"

#include <QImage>

#include <algorithm>
#include <cstdlib>

namespace tessaray::testing {
namespace {

QRect denselyChanged(const QImage& before, const QImage& after, double share);

class ProcessPhoneRestartTest : public RunningProgramTest {
protected:
    void SetUp() override {
        // A user who has seen the first-use hints: their card would lie over the picture.
        UserDefaults::persistent(std::filesystem::path(folder_.file("config")) / "Tessaray" / "UserDefaults.json")
            ->set(std::string(TessaraySettings::Keys::didShowHints), DefaultsValue(true));
        RunningProgramTest::SetUp();
    }
    // What the X server shows now, as a user's eyes see it: the whole screen, grabbed by ffmpeg.
    QImage screen() {
        const std::string path = folder_.file("screen.png");
        Output output;
        SerialQueue exits("tessaray.test.grab");
        const auto grab = ChildProcess::spawn(
            {"/usr/bin/ffmpeg",
             {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1600x1200", "-i", ":" + display_, "-frames:v", "1",
              path},
             Environment::childEnvironment({})},
            output.handler(), nullptr, exits);
        EXPECT_TRUE(grab->waitForExit(30s));
        EXPECT_EQ(grab->exitStatus(), 0) << output.snapshot();
        return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
    }
    // The screen once two grabs a second apart agree, or the last grab after 10 s.
    QImage settledScreen() {
        QImage before = screen();
        for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(1s);
            const QImage again = screen();
            const bool settled = denselyChanged(before, again, 0.2).isEmpty();
            before = again;
            if (settled) break;
        }
        return before;
    }
    // The phone's own picture of its screen now, drawn by the simulator for the request.
    QImage phonePicture() {
        const std::string path = folder_.file("phone.png");
        simulator_->control({{"op", "render"}, {"path", path}});
        return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
    }
};

// The rectangle where two screens of one size differ densely: the columns and rows in which at
// least `share` of the other side's extent changed. Small changes elsewhere (a label's figure) do
// not count.
QRect denselyChanged(const QImage& before, const QImage& after, double share) {
    const auto changed = [&](int x, int y) {
        const QRgb a = before.pixel(x, y);
        const QRgb b = after.pixel(x, y);
        return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 60;
    };
    std::vector<int> columns(static_cast<std::size_t>(before.width())), rows(static_cast<std::size_t>(before.height()));
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            if (changed(x, y)) {
                ++columns[static_cast<std::size_t>(x)];
                ++rows[static_cast<std::size_t>(y)];
            }
    const auto span = [](const std::vector<int>& counts, int limit) -> std::pair<int, int> {
        int first = -1, last = -1;
        for (int i = 0; i < static_cast<int>(counts.size()); ++i)
            if (counts[static_cast<std::size_t>(i)] >= limit) {
                if (first < 0) first = i;
                last = i;
            }
        return {first, last};
    };
    // A changed picture changes most of each of its columns; the limits are shares of a phone
    // picture's smaller extent, so that a strip does not pass for it.
    const auto [left, right] = span(columns, static_cast<int>(share * 300));
    const auto [top, bottom] = span(rows, static_cast<int>(share * 300));
    if (left < 0 || top < 0) return {};
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

// How far a part of the screen is from a picture: the mean channel difference (0 to 255) at a
// coarse scale, where the window's scaling and the picture's rounded corners hardly count.
double distance(const QImage& screenPart, const QImage& picture) {
    const QSize coarse(std::max(8, screenPart.width() / 4), std::max(8, screenPart.height() / 4));
    const QImage a = screenPart.scaled(coarse, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage b = picture.scaled(coarse, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    std::uint64_t total = 0;
    for (int y = 0; y < coarse.height(); ++y)
        for (int x = 0; x < coarse.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            total += static_cast<std::uint64_t>(std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                                                std::abs(qBlue(p) - qBlue(q)));
        }
    return static_cast<double>(total) / (3.0 * coarse.width() * coarse.height());
}

// The phone shows an app, then restarts on the same sockets: it comes back on its home screen,
// with frame numbers that start again, a new capture session and a still screen sent once.
// Once its first frame has gone to the program, the window comes to show the home screen in full
// and says it is live.
TEST_F(ProcessPhoneRestartTest, APhoneThatRestartsOnAnotherScreenIsDrawnAsItIsNow) {
    if (IsSkipped()) return;
    if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg: run scripts/install-deps";
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    const phonesim::PhoneModel phone{phonesim::PhoneConfig{}};
    const std::string notes(phonesim::PhoneModel::textAppBundleIdentifier);
    const auto icon = phone.iconCenter(notes);
    ASSERT_TRUE(icon);
    const json tapped = postJSON(base + "/v1/tap", json{{"x", icon->x / 65535.0}, {"y", icon->y / 65535.0}}.dump());
    ASSERT_EQ(tapped["ok"], true) << tapped.dump();
    ASSERT_EQ(phoneFrontBecomes(notes)["frontApp"], notes);
    // The app's picture on the screen.
    const QImage before = settledScreen();
    const QImage app = phonePicture();

    simulator_->restart();
    const auto framesSent = [&] {
        return simulator_->control({{"op", "captureState"}})["capture"]["counters"]["framesSent"].get<std::uint64_t>();
    };
    bool sent = false;
    for (const auto end = std::chrono::steady_clock::now() + 40s; !sent && std::chrono::steady_clock::now() < end;) {
        sent = framesSent() > 0;
        if (!sent) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(sent) << applicationOutput_.snapshot();
    ASSERT_EQ(phoneFrontBecomes("com.apple.springboard")["frontApp"], "com.apple.springboard");
    const QImage home = phonePicture();
    ASSERT_GT(distance(home, app), 30) << "the two screens differ";

    // Where the window changed, it must come to show the phone's picture, whole; a window that
    // keeps the app's picture, or shows part of the new one, never gets there.
    QImage after;
    QRect picture;
    const auto showsHome = [&] {
        return !picture.isEmpty() && std::abs(static_cast<double>(picture.width()) / picture.height() - 390.0 / 844.0) <= 0.05 &&
               picture.width() > 200 && distance(after.copy(picture), home) < 12;
    };
    for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        after = screen();
        picture = denselyChanged(before, after, 0.5);
        if (showsHome()) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(picture.isEmpty()) << "the window did not change";
    EXPECT_NEAR(static_cast<double>(picture.width()) / picture.height(), 390.0 / 844.0, 0.05)
        << picture.width() << "×" << picture.height() << " at " << picture.x() << "," << picture.y();
    EXPECT_GT(picture.width(), 200);
    EXPECT_LT(distance(after.copy(picture), home), 12) << "from the app's picture: " << distance(after.copy(picture), app);
    const auto connected = [&] { return json::parse(curl({base + "/v1/status"}))["connected"] == true; };
    bool live = connected();
    for (const auto end = std::chrono::steady_clock::now() + 15s; !live && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        live = connected();
    }
    EXPECT_TRUE(live) << curl({base + "/v1/status"});
}

// The phone's screen changes size (a display mode) and back, while it shows a still app: each size
// is a new picture at once, in the frame route and the window alike. The capture's session ends
// with the old size and the program opens it again: no stall, no wait for the capture's watchdog.
TEST_F(ProcessPhoneRestartTest, ASizeChangeIsANewPictureAtOnceWithoutAStall) {
    if (IsSkipped()) return;
    if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg: run scripts/install-deps";
    const std::string base = connectedBase();
    ASSERT_FALSE(base.empty());
    // Where the window draws the phone: what changes densely when an app opens over the home screen.
    const QImage home = settledScreen();
    const phonesim::PhoneModel phone{phonesim::PhoneConfig{}};
    const std::string notes(phonesim::PhoneModel::textAppBundleIdentifier);
    const auto icon = phone.iconCenter(notes);
    ASSERT_TRUE(icon);
    ASSERT_EQ(postJSON(base + "/v1/tap", json{{"x", icon->x / 65535.0}, {"y", icon->y / 65535.0}}.dump())["ok"], true);
    ASSERT_EQ(phoneFrontBecomes(notes)["frontApp"], notes);
    const QRect picture = denselyChanged(home, settledScreen(), 0.5);
    ASSERT_FALSE(picture.isEmpty()) << "the window did not show the app";

    const struct {
        const char* name;
        json request;
        QSize size;
    } steps[] = {
        {"set", {{"op", "fault"}, {"name", "videoSize"}, {"width", 600}, {"height", 1300}}, QSize(600, 1300)},
        {"cleared", {{"op", "clearFaults"}}, QSize(390, 844)},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(simulator_->control(step.request)["ok"], true);
        QImage frame;
        bool stalled = false;
        for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            // The route writes the frame to a file and answers its path.
            const json written = json::parse(curl({base + "/v1/frame?format=png&maxwidth=4000"}), nullptr, false);
            if (written.is_object() && written.value("ok", false))
                frame = QImage(QString::fromStdString(written.value("path", std::string()))).convertToFormat(QImage::Format_RGB32);
            stalled = stalled || json::parse(curl({base + "/v1/status"}))["stalled"] == true;
            if (frame.size() == step.size) break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(frame.size(), step.size) << applicationOutput_.snapshot();
        const QImage rendered = phonePicture();
        ASSERT_EQ(rendered.size(), step.size);
        EXPECT_LT(distance(frame, rendered), 12) << "the frame route";
        EXPECT_LT(distance(settledScreen().copy(picture), rendered), 12) << "the window";
        EXPECT_FALSE(stalled) << "a new size is no stall";
    }
    EXPECT_EQ(applicationOutput_.snapshot().find("screen capture stalled"), std::string::npos) << applicationOutput_.snapshot();
}

}  // namespace
}  // namespace tessaray::testing

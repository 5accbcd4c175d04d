// Timing of the agent's perception on 1170 × 2532 phone frames: the scaled JPEG at the
// observation's settings (time and size), the fingerprint, and text recognition with the recall
// of the approval policy's terms on rendered screens, at full size and reduced, the first
// recognition of a process with and without the recogniser loaded beforehand, and how soon a
// stopped recognition returns. The reference
// figure is a plain copy of one frame.
//
//   bench_perception [rounds]     (default 30)

#include <QGuiApplication>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "BenchMachine.h"
#include "BenchSupport.h"
#include "Platform/Imaging/ImageScaler.h"
#include "Platform/Imaging/JpegEncoder.h"
#include "Platform/Vision/TextRecognizer.h"
#include "PlatformVision/RenderedScreen.h"
#include "Support/Environment.h"
#include "TessarayApp/Agent/AgentActionApprovalPolicy.h"
#include "TessarayApp/Agent/AgentFrameEncoder.h"
#include "TessarayApp/Agent/AgentScreenOCR.h"

namespace {

using namespace tessaray;
using testing::RenderedScreen;
using testing::ScreenTheme;
using testing::ScreenWord;

constexpr int phoneWidth = 1170;
constexpr int phoneHeight = 2532;

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

template <typename Work>
std::vector<std::uint64_t> timeRounds(int rounds, Work work) {
    std::vector<std::uint64_t> samples;
    for (int i = 0; i < rounds; ++i) {
        const std::uint64_t start = nowNs();
        work();
        samples.push_back(nowNs() - start);
    }
    return samples;
}

std::string figures(const std::vector<std::uint64_t>& samples) {
    return "p50 " + bench::number(bench::percentileUs(samples, 0.5) / 1000) + " ms, p95 " +
           bench::number(bench::percentileUs(samples, 0.95) / 1000) + " ms";
}

PixelBuffer frameOf(const RenderedScreen& screen) {
    const QImage& image = screen.image();
    return *PixelBuffer::copyOf(image.constBits(), PixelBuffer::Geometry{image.width(), image.height(),
                                                                         static_cast<std::size_t>(image.bytesPerLine()),
                                                                         PixelBuffer::formatBGRA});
}

// The approval terms as a phone shows them: capitals and accents.
const std::vector<std::string> labels = {
    "Password", "Passcode", "One-time code", "Verification code", "Security code", "Credit card", "Card number", "CVV",
    "CVC", "PIN", "Mot de passe", "Code unique", "Code de vérification", "Code de sécurité", "Carte bancaire",
    "Numéro de carte", "Buy", "Purchase", "Subscribe", "Pay", "Transfer", "Send", "Post", "Publish", "Delete", "Erase",
    "Remove account", "Confirm order", "Place order", "Sign out", "Log out", "Install", "Allow access", "Acheter",
    "Achat", "S'abonner", "Payer", "Paiement", "Transférer", "Envoyer", "Publier", "Supprimer", "Effacer", "Confirmer",
    "Commander", "Déconnexion", "Installer", "Autoriser",
};

struct Screen {
    RenderedScreen picture;
    std::vector<std::string> terms;  // folded
};

// Every label in four looks (light and dark, plain text and a filled button, at 12 to 17 pt),
// eight to a screen under a title and between ordinary rows.
std::vector<Screen> approvalScreens() {
    std::vector<Screen> screens;
    const QColor buttons[] = {QColor(0, 122, 255), QColor(255, 59, 48), QColor(52, 199, 89)};
    int placed = 0;
    for (int look = 0; look < 4; ++look) {
        const ScreenTheme theme = look % 2 == 0 ? ScreenTheme::light() : ScreenTheme::dark();
        const bool button = look >= 2;
        for (std::size_t first = 0; first < labels.size(); first += 8) {
            std::vector<ScreenWord> words = {{"Réglages", 102, 60, 160, true}, {"General settings", 39, 60, 330}};
            std::vector<std::string> terms;
            for (std::size_t i = first; i < std::min(labels.size(), first + 8); ++i, ++placed) {
                const int top = 520 + static_cast<int>(i - first) * 250;
                const int size = std::array{36, 45, 51}[placed % 3];
                ScreenWord word{labels[i], size, button ? 300 : 60, top, placed % 4 == 1};
                if (button) word.button = buttons[placed % 3];
                words.push_back(word);
                if (!button) words.push_back({"Details", 39, 820, top + 6});
                terms.push_back(AgentActionApprovalPolicy::folded(labels[i]));
            }
            screens.push_back({RenderedScreen(phoneWidth, phoneHeight, theme, words), terms});
        }
    }
    return screens;
}

void recognitionFigures(const char* name, const std::vector<Screen>& screens, const TextRecognizer::Options& options) {
    TextRecognizer recognizer("eng+fra");
    std::vector<std::uint64_t> samples;
    int found = 0, total = 0;
    std::string missed;
    for (const Screen& screen : screens) {
        const std::uint64_t start = nowNs();
        const auto rows = AgentScreenOCR::rows(recognizer.recognize(screen.picture.plane(), options), 48);
        samples.push_back(nowNs() - start);
        std::string text;
        for (const auto& row : rows) text += AgentActionApprovalPolicy::folded(row.text) + "\n";
        for (const std::string& term : screen.terms) {
            ++total;
            if (text.find(term) != std::string::npos) ++found;
            else missed += " \"" + term + "\"";
        }
    }
    bench::say(std::string("recognition ") + name + ": " + figures(samples) + " per screen (" +
               std::to_string(screens.size()) + " screens); recall " + std::to_string(found) + "/" +
               std::to_string(total) + " = " + bench::number(100.0 * found / total) + " %");
    if (!missed.empty()) bench::say("  missed:" + missed);
}

std::string milliseconds(std::uint64_t nanoseconds) { return bench::number(nanoseconds / 1e6) + " ms"; }

// The first recognition of a process, with the recogniser loaded on that first use and with it
// loaded beforehand (as the agent service does at start, on a worker). Run before any other
// recognition, so that the first figure is that of a process that has read no language data.
void firstObservationFigures(const PixelBuffer& frame) {
    std::uint64_t start = nowNs();
    AgentScreenOCR onFirstUse;
    onFirstUse.recognize(frame, 48);
    const std::uint64_t loadingOnUse = nowNs() - start;

    AgentScreenOCR preloaded;
    start = nowNs();
    preloaded.preload();
    const std::uint64_t load = nowNs() - start;
    start = nowNs();
    preloaded.recognize(frame, 48);
    const std::uint64_t afterPreload = nowNs() - start;
    bench::say("first recognition of a process, loading on first use: " + milliseconds(loadingOnUse) +
               "; with the recogniser loaded at start (" + milliseconds(load) + " on a worker): " +
               milliseconds(afterPreload));
}

// How long a recognition goes on once its result is no longer wanted: the stop is asked at
// points spread over a whole recognition, and timed until the recognition returns (a stop during
// Tesseract's layout analysis waits for its end).
void stopFigures(const std::vector<Screen>& screens, int rounds) {
    TextRecognizer recognizer("eng+fra");
    const TextRecognizer::Options options{0.012, 20};
    const ImagePlane plane = screens.front().picture.plane();
    const std::uint64_t start = nowNs();
    recognizer.recognize(plane, options);
    const std::uint64_t whole = nowNs() - start;
    std::vector<std::uint64_t> samples;
    for (int i = 0; i < rounds; ++i) {
        std::stop_source stop;
        std::uint64_t asked = 0;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::nanoseconds(whole * (i % 10) / 10));
            asked = nowNs();
            stop.request_stop();
        });
        try {
            recognizer.recognize(plane, options, stop.get_token());
        } catch (const std::exception&) {
        }
        const std::uint64_t ended = nowNs();
        stopper.join();
        samples.push_back(ended > asked ? ended - asked : 0);
    }
    bench::say("a stopped recognition returns " + figures(samples) + " after the stop (a whole one: " +
               milliseconds(whole) + ")");
}

}  // namespace

int main(int argc, char** argv) {
    tessaray::bench::sayMachine();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    Environment::set("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);

    // A busy screen: text over a soft gradient, as photos and wallpapers make JPEG work.
    std::vector<ScreenWord> words;
    for (int i = 0; i < 20; ++i) words.push_back({"Message " + std::to_string(i) + " · lorem ipsum dolor", 45, 60, 120 + i * 120});
    const RenderedScreen busy(phoneWidth, phoneHeight, ScreenTheme::light(), words);
    PixelBuffer frame = frameOf(busy);
    for (int y = 0; y < phoneHeight; ++y) {
        auto* row = reinterpret_cast<std::uint8_t*>(frame.mutableData() + static_cast<std::size_t>(y) * frame.bytesPerRow());
        for (int x = 0; x < phoneWidth; ++x) {
            if (row[4 * x] == 255) {
                row[4 * x] = static_cast<std::uint8_t>(160 + x * 90 / phoneWidth);
                row[4 * x + 1] = static_cast<std::uint8_t>(200 + y * 50 / phoneHeight);
            }
        }
    }

    std::vector<std::byte> copy(frame.dataSize());
    bench::say("reference: copy of one 1170x2532 frame (" + bench::number(frame.dataSize() / 1048576.0) + " MiB): " +
               figures(timeRounds(rounds, [&] { std::memcpy(copy.data(), frame.data(), copy.size()); })));

    AgentFrameEncoder& encoder = AgentFrameEncoder::shared();
    std::size_t jpegBytes = 0;
    const auto jpegSamples = timeRounds(rounds, [&] { jpegBytes = encoder.encode(frame, {720, 1280, 0.68}).jpegData.size(); });
    bench::say("jpeg 1170x2532 -> 591x1280 at 0.68 with its fingerprint: " + figures(jpegSamples) + ", " +
               bench::number(jpegBytes / 1024.0) + " KiB");
    {
        const ImagePlane plane{reinterpret_cast<const std::uint8_t*>(frame.data()), phoneWidth, phoneHeight,
                               frame.bytesPerRow(), ImagePlane::Layout::bgrx};
        ImageScaler scaler;
        JpegEncoder jpeg;
        const ScaledImage scaled = scaler.scale(plane, 591, 1280);
        bench::say("  of which area scaling to 591x1280: " + figures(timeRounds(rounds, [&] { scaler.scale(plane, 591, 1280); })));
        bench::say("  of which JPEG of 591x1280: " + figures(timeRounds(rounds, [&] { jpeg.encode(scaled.plane(), 68); })));
    }
    bench::say("fingerprint 1170x2532: " + figures(timeRounds(rounds, [&] { encoder.fingerprint(frame); })));

    const std::vector<Screen> screens = approvalScreens();
    firstObservationFigures(frameOf(screens.front().picture));
    recognitionFigures("full size", screens, {0, 0});
    recognitionFigures("reduced (text of 0.012 at 20 px, the agent's setting)", screens, {0.012, 20});
    recognitionFigures("reduced further (text of 0.012 at 14 px)", screens, {0.012, 14});
    stopFigures(screens, rounds);
    return 0;
}

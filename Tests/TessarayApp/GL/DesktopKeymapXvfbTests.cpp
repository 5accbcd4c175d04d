// The desktop keymap on a real X server: a layout switched with setxkbmap while the application
// runs gives the keys their new characters.
#include "TessarayApp/Mirror/XkbKeymap.h"

#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tessaray {
namespace {

// KEY_Q and KEY_1, as XKB keycodes.
constexpr std::uint32_t keyQ = 16 + 8;
constexpr std::uint32_t key1 = 2 + 8;

std::string typed(std::uint32_t keycode) {
    const auto keymap = XkbKeymap::desktop();
    return keymap ? keymap->characters(keycode, 0, false, false).characters : std::string();
}

// setxkbmap is the X server's tool, not ours: the sanitizer runtime preloaded into this test must
// not follow it (it would report setxkbmap's own leaks as this test's).
bool setLayout(const char* layout) {
    return std::system((std::string("env -u LD_PRELOAD setxkbmap ") + layout).c_str()) == 0;
}

class DesktopKeymapXvfbTest : public ::testing::Test {
protected:
    ~DesktopKeymapXvfbTest() override {
        setLayout("us");
        QTest::qWait(50);
    }
};

TEST_F(DesktopKeymapXvfbTest, FollowsALayoutSwitchedWhileRunning) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "not on X11";
    ASSERT_TRUE(setLayout("us"));
    ASSERT_TRUE(QTest::qWaitFor([] { return typed(keyQ) == "q"; }, 5000)) << typed(keyQ);

    ASSERT_TRUE(setLayout("fr"));
    EXPECT_TRUE(QTest::qWaitFor([] { return typed(keyQ) == "a"; }, 5000)) << typed(keyQ);
    EXPECT_EQ(typed(key1), "&");

    ASSERT_TRUE(setLayout("us"));
    EXPECT_TRUE(QTest::qWaitFor([] { return typed(keyQ) == "q"; }, 5000)) << typed(keyQ);
}

}  // namespace
}  // namespace tessaray

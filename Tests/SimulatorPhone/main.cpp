#include <QGuiApplication>

#include <gtest/gtest.h>

// Text drawing needs the font database, which needs a QGuiApplication; the offscreen platform
// gives one without a display.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

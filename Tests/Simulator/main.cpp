#include <gtest/gtest.h>

#include <QGuiApplication>
#include <csignal>
#include <cstdlib>

// The phone draws with QtGui, which needs an application object and a platform: offscreen.
int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::signal(SIGPIPE, SIG_IGN);
  QGuiApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// A GoogleTest main for tests of widgets and other Qt objects: the QApplication exists for the
// whole run, on the platform that the test program was built for, never the one of the session
// it runs in.
#include "Support/Environment.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    tessaray::Environment::set("QT_QPA_PLATFORM", TESSARAY_TEST_QPA_PLATFORM);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}

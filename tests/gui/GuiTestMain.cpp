// Main of the windowed front end's tests: a QApplication (offscreen unless the environment names a
// platform), the scenario engine installed as in the program, then every test.
#include <gtest/gtest.h>

#include <QApplication>
#include <csignal>
#include <cstdlib>

#include "ZQSAppSScr.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    ScrInstall();
    return RUN_ALL_TESTS();
}

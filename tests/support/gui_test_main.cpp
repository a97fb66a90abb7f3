// GoogleTest main for widget tests: a QApplication on the main thread, which
// serves the call bridge like the program's own.
#include <QApplication>

#include <gtest/gtest.h>

#include "gui_bridge.h"
#include "message_box.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    gui_bridge::Attach();
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    CloseAllMessageBoxes();
    gui_bridge::Shutdown();
    return result;
}

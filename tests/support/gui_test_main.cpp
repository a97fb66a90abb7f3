// GoogleTest main for widget tests: a QApplication on the main thread, which
// serves the call bridge like the program's own. The desktop's settings
// folder is one of the run's own, so that no test reads or writes the
// user's remembered settings, and no session bus is named.
#include <stdlib.h>

#include <QApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "gui_bridge.h"
#include "message_box.h"

int main(int argc, char** argv) {
    // A death test's child runs this main again: it uses its parent's folder.
    const bool child = getenv("MENDLE_TEST_SETTINGS") != nullptr;
    std::string folder = child ? getenv("MENDLE_TEST_SETTINGS")
                               : (std::filesystem::temp_directory_path() / "mendle_settings_XXXXXX").string();
    if (!child && mkdtemp(folder.data()) == nullptr) return 1;
    setenv("MENDLE_TEST_SETTINGS", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    // Nor does a test that runs long tell the user's desktop of its end: no
    // bus is named, and the runtime folder (0700, as Qt wants it) has none.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    int result = 0;
    {
        QApplication application(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        gui_bridge::Attach();
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        CloseAllMessageBoxes();
        gui_bridge::Shutdown();
    }
    std::error_code ignored;
    if (!child) std::filesystem::remove_all(folder, ignored);
    return result;
}

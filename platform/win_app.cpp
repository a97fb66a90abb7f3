#include "win_app.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui_bridge.h"
#include "message_box.h"

namespace {
CWinApp* g_app = nullptr;
std::string g_programName = "mendle";

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}
}  // namespace

CWinApp::CWinApp(const char* appName) {
    if (appName != nullptr) m_appName = appName;
    g_app = this;
}

CWinApp::~CWinApp() {
    if (g_app == this) g_app = nullptr;
}

void AfxEnableControlContainer() {}

CWinApp* AfxGetApp() {
    return g_app;
}

std::string AfxGetAppName() {
    if (g_app != nullptr && !g_app->m_appName.empty()) return g_app->m_appName;
    return g_programName;
}

bool HaveDisplay(const char* programName) {
    if (Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY")) {
        return true;
    }
    std::fprintf(stderr,
                 "%s: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                 "Start it from a desktop session, or set QT_QPA_PLATFORM (for example to offscreen).\n",
                 programName);
    return false;
}

int RunApplication(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr) {
        std::string path = argv[0];
        auto slash = path.find_last_of('/');
        g_programName = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    if (!HaveDisplay(g_programName.c_str())) {
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    gui_bridge::Attach();
    if (g_app != nullptr) {
        g_app->InitInstance();
    }
    CloseAllMessageBoxes();
    gui_bridge::Shutdown();
    return 0;
}

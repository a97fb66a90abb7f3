// The application in the terminal: no display and no toolkit; the main
// thread runs the application object's InitInstance over the main loop.
#include "win_app.h"

#include <cstdio>
#include <string>

#include "gui_bridge.h"
#include "message_box.h"

namespace {
CWinApp* g_app = nullptr;
int g_exitCode = 0;
std::string g_programName = "mendle-cli";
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
    std::fprintf(stderr, "%s: has no window; see %s --help\n", programName, programName);
    return false;
}

bool RunningWithoutScreen() {
    return true;
}

void SetExitCode(int code) {
    g_exitCode = code;
}

int RunApplication(int argc, char** argv, bool withoutScreen) {
    if (argc > 0 && argv[0] != nullptr) {
        std::string path = argv[0];
        auto slash = path.find_last_of('/');
        g_programName = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    // Only the window needs a screen, and this program has none.
    if (!withoutScreen && !HaveDisplay(g_programName.c_str())) return 2;
    gui_bridge::Attach();
    if (g_app != nullptr) g_app->InitInstance();
    CloseAllMessageBoxes();
    gui_bridge::Shutdown();
    return g_exitCode;
}

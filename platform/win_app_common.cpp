// The application state of both backends; compiled into both.
#include "win_app_common.h"

#include "gui_bridge.h"
#include "message_box.h"
#include "win_app.h"

namespace {
CWinApp* g_app = nullptr;
int g_exitCode = 0;
std::string g_programName = kDefaultProgramName;
// Set by objects of static storage duration too: made on first use.
std::string& AppTitle() {
    static std::string title;
    return title;
}
}  // namespace

void SetAppTitle(const std::string& title) {
    AppTitle() = title;
}

std::string AfxGetAppTitle() {
    // Chosen afresh on each call: the title set, else the application object's name, else the
    // program's name.
    return AppTitle().empty() ? AfxGetAppName() : AppTitle();
}

CWinApp::CWinApp(const char* appName) {
    if (appName != nullptr) m_appName = appName;
    // The object constructed last is the one AfxGetApp returns.
    g_app = this;
}

CWinApp::~CWinApp() {
    // An object that a later one has replaced must not clear its successor's registration.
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

void SetExitCode(int code) {
    g_exitCode = code;
}

void TakeProgramName(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr) {
        std::string path = argv[0];
        auto slash = path.find_last_of('/');
        // "/usr/bin/mendle" gives "mendle"; a path without a slash is taken whole.
        g_programName = slash == std::string::npos ? path : path.substr(slash + 1);
    }
}

const std::string& ProgramName() {
    return g_programName;
}

int RunAppInstance() {
    gui_bridge::Attach();
    // The result does not reach the exit code, which comes from SetExitCode alone. Message boxes
    // are closed next, while the bridge is still up.
    if (g_app != nullptr) g_app->InitInstance();
    CloseAllMessageBoxes();
    gui_bridge::Shutdown();
    return g_exitCode;
}

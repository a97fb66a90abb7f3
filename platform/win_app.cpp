#include "win_app.h"

#include <QApplication>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui_bridge.h"
#include "message_box.h"

namespace {
CWinApp* g_app = nullptr;
int g_exitCode = 0;
bool g_withoutScreen = false;

void QuietHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Without a screen the platform's own notices are noise; keep real trouble.
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
}

void PrepareWithoutScreen() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0') {
        std::string dir = "/tmp/mendle-runtime-" + std::to_string(getuid());
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    qInstallMessageHandler(QuietHandler);
}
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
                 "Start it from a desktop session; to work from a terminal, see %s --help.\n",
                 programName, programName);
    return false;
}

bool RunningWithoutScreen() {
    return g_withoutScreen;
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
    g_withoutScreen = withoutScreen;
    if (withoutScreen) {
        PrepareWithoutScreen();
    } else if (!HaveDisplay(g_programName.c_str())) {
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
    return g_exitCode;
}

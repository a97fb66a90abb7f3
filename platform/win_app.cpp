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
    // The last argument makes this replace a platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0') {
        // The user id in the name gives each user a separate folder.
        std::string dir = "/tmp/mendle-runtime-" + std::to_string(getuid());
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    qInstallMessageHandler(QuietHandler);
}

// A variable set to an empty string counts as not set.
bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}
}  // namespace

CWinApp::CWinApp(const char* appName) {
    if (appName != nullptr) m_appName = appName;
    g_app = this;
    SetAppName(m_appName);
}

CWinApp::~CWinApp() {
    if (g_app == this) {
        g_app = nullptr;
        SetAppName("");
    }
}

void AfxEnableControlContainer() {}

CWinApp* AfxGetApp() {
    return g_app;
}

void SetExitCode(int code) {
    g_exitCode = code;
}

bool HaveDisplay(const char* programName, int argc, char** argv) {
    if (Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY")) {
        return true;
    }
    // Qt's own -platform and -display name one on the command line.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        for (const char* option : {"-platform", "--platform", "-display", "--display"}) {
            // The option needs a value after it: "-display :0" passes, a lone "-display" at the
            // end does not.
            if (arg == option && i + 1 < argc) return true;
        }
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

int RunApplication(int argc, char** argv, bool withoutScreen) {
    TakeProgramName(argc, argv);
    g_withoutScreen = withoutScreen;
    if (withoutScreen) {
        PrepareWithoutScreen();
    } else if (!HaveDisplay(ProgramName().c_str(), argc, argv)) {
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    gui_bridge::Attach();
    if (g_app != nullptr) g_app->InitInstance();
    CloseAllMessageBoxes();
    gui_bridge::Shutdown();
    return g_exitCode;
}

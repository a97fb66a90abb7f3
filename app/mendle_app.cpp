#include "mendle_app.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "exchange_control.h"
#include "mendle_dlg.h"
#include "terminal_front.h"
#include "terminal_output.h"
#include "window_settings.h"

CMendleDlg g_mainDlg;
CMendleApp theApp;

namespace {
CommandLine g_commandLine;
}

CMendleApp::CMendleApp() : CWinApp(nullptr) {}

bool CMendleApp::InitInstance() {
    AfxEnableControlContainer();
    Enable3dControls();
    m_pMainWnd = &g_mainDlg;
    // The window opens as the last run left it; "mendle FILE" (as "Open With"
    // starts it) opens with FILE in the file edit.
    g_mainDlg.ApplySettings(LoadWindowSettings());
    if (g_commandLine.windowFile) g_mainDlg.m_strFilePath = *g_commandLine.windowFile;
    g_mainDlg.DoModal();
    std::string reason;
    if (!SaveWindowSettings(g_mainDlg.SettingsToRemember(), reason))
        std::fprintf(stderr, "%s: %s\n", AfxGetAppName().c_str(), reason.c_str());
    // A worker still running is cut off from the form, its sockets are shut
    // down, and it is joined once it has closed its file; one that does not end
    // within the bound is reported.
    exchange_control::EndRunningExchange(std::chrono::seconds(10));
    return false;
}

int RunMendle(int argc, char** argv) {
    (void)theApp;
    IgnoreOutputSignals();
    ParseResult parsed = ParseCommandLine(argc, argv, g_commandLine);
    if (!parsed.run) return parsed.exitStatus;
    // A command runs in the terminal front end, with no window and no Qt application.
    if (g_commandLine.command != HeadlessCommand::None)
        return RunTerminalCommand(g_commandLine, ProgramNameOf(argc > 0 ? argv[0] : nullptr, "mendle"));
    // The window's QApplication gets the program's name and Qt's own options.
    std::vector<std::string> toolkitArgs = g_commandLine.toolkitArgs;
    std::vector<char*> qtArgv;
    qtArgv.push_back(argc > 0 ? argv[0] : nullptr);
    for (std::string& arg : toolkitArgs) qtArgv.push_back(arg.data());
    qtArgv.push_back(nullptr);
    return RunApplication(static_cast<int>(qtArgv.size()) - 1, qtArgv.data());
}

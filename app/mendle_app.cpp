#include "mendle_app.h"

#include <csignal>
#include <chrono>

#include "command_line.h"
#include "exchange_control.h"
#include "mendle_dlg.h"
#include "web_commands.h"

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
    if (g_commandLine.command == HeadlessCommand::None) {
        // "mendle FILE" (as "Open With" starts it) opens with FILE in the file edit.
        if (g_commandLine.windowFile) g_mainDlg.m_strFilePath = *g_commandLine.windowFile;
        g_mainDlg.DoModal();
    } else {
        RunHeadless(g_commandLine);
    }
    // A worker still running is cut off from the form, its sockets are shut
    // down, and it is joined once it has closed its file; one that does not end
    // within the bound is reported.
    exchange_control::EndRunningExchange(std::chrono::seconds(10));
    return false;
}

namespace {
// A file-size limit then fails the write, which says why, instead of ending the program.
void KeepRunningPastFileSizeLimits() {
    signal(SIGXFSZ, SIG_IGN);
}
}  // namespace

int RunMendle(int argc, char** argv) {
    (void)theApp;
    KeepRunningPastFileSizeLimits();
    ParseResult parsed = ParseCommandLine(argc, argv, g_commandLine);
    if (!parsed.run) return parsed.exitStatus;
    if (IsWebCommand(g_commandLine)) return RunWebCommand(g_commandLine, "mendle");
    return RunApplication(argc, argv, g_commandLine.command != HeadlessCommand::None);
}

int RunMendleCli(int argc, char** argv) {
    (void)theApp;
    KeepRunningPastFileSizeLimits();
    ParseResult parsed = ParseCommandLine(argc, argv, g_commandLine, false);
    if (!parsed.run) return parsed.exitStatus;
    if (IsWebCommand(g_commandLine)) return RunWebCommand(g_commandLine, "mendle-cli");
    return RunApplication(argc, argv, true);
}

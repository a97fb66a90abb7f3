#pragma once
// The application object and the program's start.

#include <string>

#include "app_name.h"

class CWnd;

class CWinApp {
public:
    explicit CWinApp(const char* appName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Called once at start; the program ends when it returns false.
    virtual bool InitInstance() { return false; }

    // Switches kept for the form's start-up order; the widgets need neither.
    void Enable3dControls() {}
    // The Help command: the program has no help file of its own.
    void OnHelp() {}

    CWnd* m_pMainWnd = nullptr;
    std::string m_appName;
};

void AfxEnableControlContainer();
CWinApp* AfxGetApp();

// True when Qt has a platform to draw on (a display, or a platform chosen
// with QT_QPA_PLATFORM or Qt's -platform in argv); otherwise explains on
// standard error.
bool HaveDisplay(const char* programName, int argc = 0, char** argv = nullptr);

// Creates the Qt application on the calling thread, runs the application
// object's InitInstance, and shuts the call bridge down at the end. Without a
// screen the windows exist but are never shown, and no display is needed.
// Returns the code the application object set with SetExitCode (0 by default).
int RunApplication(int argc, char** argv, bool withoutScreen = false);
void SetExitCode(int code);
// True when the application runs its windows without showing them.
bool RunningWithoutScreen();

#pragma once
#include "win_app.h"

class CMendleApp : public CWinApp {
public:
    CMendleApp();
    bool InitInstance() override;
};

extern CMendleApp theApp;

// Runs the program: the window, until it closes, or one command without it.
int RunMendle(int argc, char** argv);

#include "mendle_app.h"

#include "mendle_dlg.h"

CMendleDlg g_mainDlg;
CMendleApp theApp;

CMendleApp::CMendleApp() : CWinApp(nullptr) {}

bool CMendleApp::InitInstance() {
    AfxEnableControlContainer();
    Enable3dControls();
    m_pMainWnd = &g_mainDlg;
    g_mainDlg.DoModal();
    return false;
}

int RunMendle(int argc, char** argv) {
    (void)theApp;
    return RunApplication(argc, argv);
}

#include "mendle_app.h"

#include <cstdio>
#include <cstring>

#include "mendle_dlg.h"
#include "version.h"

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
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", MENDLE_PRODUCT_NAME, MENDLE_VERSION);
            return 0;
        }
    }
    return RunApplication(argc, argv);
}

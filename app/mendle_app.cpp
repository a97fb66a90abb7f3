#include "mendle_app.h"

#include <cstdio>
#include <cstring>

#include "exchange_control.h"
#include "gui_bridge.h"
#include "mendle_dlg.h"
#include "message_box.h"
#include "version.h"

CMendleDlg g_mainDlg;
CMendleApp theApp;

CMendleApp::CMendleApp() : CWinApp(nullptr) {}

bool CMendleApp::InitInstance() {
    AfxEnableControlContainer();
    Enable3dControls();
    m_pMainWnd = &g_mainDlg;
    g_mainDlg.DoModal();
    // A worker still running is cut off from the form and its sockets are
    // shut down, so it ends and closes its file before the program does.
    CloseAllMessageBoxes();
    gui_bridge::Shutdown();
    if (exchange_control::Running()) {
        exchange_control::Cancel();
        exchange_control::WaitUntilIdle(std::chrono::seconds(10));
    }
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

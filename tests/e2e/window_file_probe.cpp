// mendle's own start (main.cpp holds nothing else), with a look at the window
// once it is open: prints what the opening form shows, presses "Check Stats",
// prints the file status, and closes the window as Esc does.
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <string>

#include "mendle_app.h"
#include "mendle_dlg.h"
#include "resource_ids.h"

namespace {

void Print(const char* label, int id) {
    std::printf("%s=%s\n", label, g_mainDlg.GetDlgItemText(id).c_str());
}

void LookWhenOpen(int triesLeft) {
    if (!g_mainDlg.IsOpen()) {
        if (triesLeft > 0) QTimer::singleShot(10, [triesLeft] { LookWhenOpen(triesLeft - 1); });
        return;
    }
    const std::pair<const char*, int> shown[] = {
        {"file", IDC_FILE_PATH},       {"address", IDC_ADDRESS},        {"port", IDC_PORT},
        {"blockSize", IDC_BLOCK_SIZE}, {"fileStatus", IDC_FILE_STATUS}, {"connStatus", IDC_CONN_STATUS},
        {"segments", IDC_SEGMENTS},    {"activity", IDC_ACTIVITY},
    };
    for (auto [label, id] : shown) Print(label, id);
    g_mainDlg.ClickDlgItem(IDC_CHECK_STATS);
    Print("afterCheckStats", IDC_FILE_STATUS);
    std::fflush(stdout);
    g_mainDlg.EndDialog(IDCANCEL);
}

// Runs as the program's QApplication is made, before the window opens.
void ScheduleLook() {
    QTimer::singleShot(0, [] { LookWhenOpen(500); });
}
Q_COREAPP_STARTUP_FUNCTION(ScheduleLook)

}  // namespace

int main(int argc, char** argv) {
    return RunMendle(argc, argv);
}

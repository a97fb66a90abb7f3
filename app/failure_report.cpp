/*
 * Passes a failure reason to the log list and an optional listener within one GUI-thread call.
 */
#include "failure_report.h"

#include <string>
#include <utility>

#include "gui_bridge.h"
#include "mendle_dlg.h"

namespace {
std::function<void(const std::string&)> g_listener;  // GUI thread only
}  // namespace

void ShowFailureReason(CMendleDlg& dlg) {
    // Copied before the clear, because the reference returned is to the string being emptied, and
    // read here because the note belongs to the calling thread.
    const std::string reason = NotedFailureReason();
    ForgetFailureReason();
    ShowFailureReason(dlg, reason);
}

void ShowFailureReason(CMendleDlg& dlg, const std::string& reason) {
    if (reason.empty()) return;
    gui_bridge::Call([&] {
        dlg.AddLogLine(reason.c_str());
        if (g_listener) g_listener(reason);
    });
}

void SetFailureReasonListener(std::function<void(const std::string& reason)> listener) {
    g_listener = std::move(listener);
}

#pragma once
// Shows why a command or an exchange failed, beside the status texts that it
// has just set (which stay as they are): the calling thread's noted reason
// (failure_note.h) becomes a line of the log list, and goes to whatever the front end listens
// with (standard error in the terminal). Then the reason is cleared.

#include <functional>
#include <string>

#include "failure_note.h"

class CMendleDlg;

// Any thread; the log line and the listener run on the GUI thread as one unit.
// Nothing happens when no reason was set.
void ShowFailureReason(CMendleDlg& dlg);
// The same with a reason given (an engine call's, which ended on another thread).
void ShowFailureReason(CMendleDlg& dlg, const std::string& reason);

// Called on the GUI thread with each reason shown.
void SetFailureReasonListener(std::function<void(const std::string& reason)> listener);

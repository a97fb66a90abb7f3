#pragma once
// Tells the desktop that something has ended, as the bubble its notification
// service shows over whatever window is in front (freedesktop Notifications
// over the session D-Bus). Without a session bus, or with no notification
// service on it, nothing is shown; nothing waits for the answer. GUI thread.

#include <string>

class CDialog;

// True when the notification was handed to the session bus.
bool ShowDesktopNotification(const std::string& title, const std::string& body);

// Whether the dialog's window is the one the user works in (not behind
// others, not minimised). GUI thread.
bool IsActiveWindow(const CDialog& dialog);

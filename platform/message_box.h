#pragma once
// Message boxes that leave the open dialogs usable while the caller (any
// thread) waits until the box is closed.

#include <functional>
#include <string>

#include "platform_defs.h"

// Returns the button that closed the box: IDOK, or IDYES / IDNO for MB_YESNO.
int MessageBox(const std::string& text, const std::string& caption, unsigned type = MB_OK);
// With the application's name as caption.
int AfxMessageBox(const std::string& text, unsigned type = MB_OK);

// Replaces the boxes with another way of telling the user (a terminal, say);
// the handler runs on the calling thread and returns the button pressed.
using MessageBoxHandler =
    std::function<int(const std::string& text, const std::string& caption, unsigned type)>;
void SetMessageBoxHandler(MessageBoxHandler handler);

// Closes every open box as if its button were pressed (GUI thread).
void CloseAllMessageBoxes();

// A question whose two buttons carry the verbs of its answers ("Stop and
// Quit", "Keep Repairing"), the second the default: IDYES or IDNO. The box
// closes by itself, answering IDCANCEL, once stillAsked (polled on the GUI
// thread) turns false: the question no longer stands.
int AskBox(const std::string& text, const std::string& yesVerb, const std::string& noVerb,
           std::function<bool()> stillAsked);

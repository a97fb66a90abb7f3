// Message boxes in the terminal: the front end's handler tells the user, or,
// without one, the box's caption and text go to standard error. Nothing waits
// for a button: OK is pressed at once.
#include "message_box.h"

#include <cstdio>
#include <mutex>

#include "win_app.h"

namespace {
std::mutex g_handlerMutex;
MessageBoxHandler g_handler;
}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard lock(g_handlerMutex);
    g_handler = std::move(handler);
}

int MessageBox(const std::string& text, const std::string& caption, unsigned type) {
    MessageBoxHandler handler;
    {
        std::lock_guard lock(g_handlerMutex);
        handler = g_handler;
    }
    if (handler) return handler(text, caption, type);
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    return IDOK;
}

int AfxMessageBox(const std::string& text, unsigned type) {
    return MessageBox(text, AfxGetAppName(), type);
}

void CloseAllMessageBoxes() {}

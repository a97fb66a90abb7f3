// The question with verbs, built into both backends; the window's backend
// shows it with its own buttons.
#include "message_box.h"

#include <atomic>

#include "win_app.h"

namespace {
// Set before main by the backend that has one; a plain pointer, so it needs no
// initialisation of its own.
std::atomic<AskBoxBackend> g_askBackend{nullptr};
}  // namespace

void SetAskBoxBackend(AskBoxBackend backend) {
    g_askBackend.store(backend);
}

int AskBox(const std::string& text, const std::string& yesVerb, const std::string& noVerb,
           std::function<bool()> stillAsked) {
    if (AskBoxBackend backend = g_askBackend.load()) return backend(text, yesVerb, noVerb, stillAsked);
    return MessageBox(text, AfxGetAppTitle(), MB_YESNO | MB_ICONQUESTION);
}

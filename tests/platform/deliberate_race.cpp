// Not part of the product: a worker that breaks the rule "a worker never
// touches a form field on its own thread". It assigns a field itself and only
// then asks the GUI thread to show it, while a GUI-side handler run by Qt's
// event loop writes the same field. ThreadSanitizer must report this race with
// the project's suppressions in force; the test that runs this program passes
// only when it does.
#include <QApplication>
#include <QTimer>

#include <atomic>
#include <string>
#include <thread>

#include "gui_bridge.h"

namespace {
std::string g_activity = "Idle";  // stands for a FormState field
std::atomic<bool> g_workerDone{false};
}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    gui_bridge::Attach();

    // The GUI side: a handler that writes the field, as the user's typing would.
    QTimer handler;
    QObject::connect(&handler, &QTimer::timeout, [] { g_activity = "typed"; });
    handler.start(1);

    std::thread worker([] {
        for (int i = 0; i < 200; ++i) {
            g_activity = "Transferred " + std::to_string(i);  // the fault: outside the call
            gui_bridge::Call([] { (void)g_activity.size(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        g_workerDone = true;
    });
    // Bounded: the worker ends after 200 rounds; give up after 20 s whatever happens.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [] {
        if (g_workerDone) QCoreApplication::quit();
    });
    poll.start(5);
    QTimer::singleShot(20000, [] { QCoreApplication::quit(); });
    application.exec();
    gui_bridge::Shutdown();
    worker.join();
    return 0;
}

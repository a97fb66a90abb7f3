/*
 * Shows message boxes for callers on any thread and returns the id of the answer. MessageBox and
 * AskBox first try an installed handler, which answers in place of a window; otherwise
 * gui_bridge::Call brings them to ShowOnGuiThread, which spins a nested event loop until the box
 * is finished. Open boxes are listed so that CloseAllMessageBoxes can end them from outside, and a
 * stack of windows supplies the parent. The handler has its own mutex, while both lists belong to
 * the GUI thread.
 */
#include "message_box.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <vector>

#include "gui_bridge.h"
#include "message_box_qt.h"
#include "app_name.h"
#include "thread_safety.h"

namespace {
Mutex g_handlerMutex;
MessageBoxHandler g_handler GUARDED_BY(g_handlerMutex);

// GUI thread only.
std::vector<QPointer<QMessageBox>> g_open;
// The last window pushed becomes the parent of the next box; with none, the box stands alone.
std::vector<QWidget*> g_parents;

QMessageBox::Icon IconOf(unsigned type) {
    // The second hex digit of type selects the icon, the lowest one the buttons.
    switch (type & 0xF0u) {
        case MB_ICONERROR: return QMessageBox::Critical;
        case MB_ICONQUESTION: return QMessageBox::Question;
        case MB_ICONWARNING: return QMessageBox::Warning;
        case MB_ICONINFORMATION: return QMessageBox::Information;
        default: return QMessageBox::NoIcon;
    }
}

struct Verbs {
    std::string yes;
    std::string no;
};

// Every box carries the program's title, whole, as its windows do; a caption
// of its own ("Version Mismatch") heads the text instead, where a narrow box
// cannot cut it.
int ShowOnGuiThread(const std::string& text, const std::string& caption, unsigned type,
                    const Verbs* verbs = nullptr, const std::function<bool()>* stillAsked = nullptr) {
    gui_bridge::AssertGuiThread();
    QWidget* parent = g_parents.empty() ? nullptr : g_parents.back();
    const bool yesNo = (type & 0x0Fu) == MB_YESNO;
    const std::string title = AfxGetAppTitle();
    auto* box = new QMessageBox(IconOf(type), QString::fromStdString(title), QString::fromStdString(text),
                                yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    // A caption that merely repeats the program's title or name would add nothing, so the text
    // then stands without a heading.
    if (!caption.empty() && caption != title && caption != AfxGetAppName()) {
        box->setText(QString::fromStdString(caption));
        box->setInformativeText(QString::fromStdString(text));
    }
    if (yesNo) {
        // Enter and Escape both mean No, so a hasty key press never confirms.
        box->setDefaultButton(QMessageBox::No);
        box->setEscapeButton(QMessageBox::No);
        if (verbs != nullptr) {
            box->button(QMessageBox::Yes)->setText(QString::fromStdString(verbs->yes));
            box->button(QMessageBox::No)->setText(QString::fromStdString(verbs->no));
        }
    }
    box->setWindowModality(Qt::NonModal);
    // The nested loop keeps the GUI thread handling events, including calls from other threads,
    // while this function waits.
    QEventLoop loop;
    QObject::connect(box, &QMessageBox::finished, &loop, [&loop] { loop.quit(); });
    // A parent destroyed meanwhile takes the box with it; without this connection the loop would
    // wait on for a box that is gone.
    QObject::connect(box, &QObject::destroyed, &loop, [&loop] { loop.quit(); });
    bool withdrawn = false;
    QTimer watch;
    if (stillAsked != nullptr && *stillAsked) {
        watch.setInterval(100);
        // The question is polled every 100 ms. When it no longer applies, the box closes itself
        // and the answer becomes IDCANCEL, which tells the caller that nobody chose. With box as
        // the context, the timer cannot reach a deleted box.
        QObject::connect(&watch, &QTimer::timeout, box, [&] {
            if ((*stillAsked)()) return;
            withdrawn = true;
            watch.stop();
            box->done(QMessageBox::No);
        });
        watch.start();
    }
    g_open.emplace_back(box);
    box->show();
    // Turns null if the box is deleted during the loop, so the lines below can tell before they
    // touch it.
    QPointer<QMessageBox> guard(box);
    loop.exec();
    watch.stop();
    int answer = IDOK;
    // Only a box that still exists and ended with Yes counts as consent. A box without a choice
    // reports IDOK however it was closed.
    if (yesNo) answer = guard && guard->result() == QMessageBox::Yes ? IDYES : IDNO;
    if (withdrawn) answer = IDCANCEL;
    if (guard) guard->deleteLater();
    g_open.erase(std::remove(g_open.begin(), g_open.end(), QPointer<QMessageBox>(box)), g_open.end());
    g_open.erase(std::remove(g_open.begin(), g_open.end(), QPointer<QMessageBox>()), g_open.end());
    return answer;
}

// Returns a copy, so the handler runs outside the lock and may itself replace the handler.
MessageBoxHandler CurrentHandler() {
    const MutexLock lock(g_handlerMutex);
    return g_handler;
}

}  // namespace

int AskBox(const std::string& text, const std::string& yesVerb, const std::string& noVerb,
           std::function<bool()> stillAsked) {
    const std::string title = AfxGetAppTitle();
    if (MessageBoxHandler handler = CurrentHandler()) return handler(text, title, MB_YESNO | MB_ICONQUESTION);
    const Verbs verbs{yesVerb, noVerb};
    // This answer stands if the bridge refuses the call, so a question that was not shown counts
    // as declined.
    int result = IDNO;
    // Call waits for the box to end, which is why the lambda may hold the locals by reference.
    gui_bridge::Call(
        [&] { result = ShowOnGuiThread(text, title, MB_YESNO | MB_ICONQUESTION, &verbs, &stillAsked); });
    return result;
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
    const MutexLock lock(g_handlerMutex);
    g_handler = std::move(handler);
}

int MessageBox(const std::string& text, const std::string& caption, unsigned type) {
    if (MessageBoxHandler handler = CurrentHandler()) {
        return handler(text, caption, type);
    }
    int result = IDOK;
    gui_bridge::Call([&] { result = ShowOnGuiThread(text, caption, type); });
    return result;
}

int AfxMessageBox(const std::string& text, unsigned type) {
    return MessageBox(text, AfxGetAppName(), type);
}

void CloseAllMessageBoxes() {
    gui_bridge::AssertGuiThread();
    // Works on a copy, as g_open may change while boxes are being closed.
    auto open = g_open;
    for (auto& box : open) {
        // For a yes/no box the Ok result is not Yes, so its caller receives IDNO.
        if (box) box->done(QMessageBox::Ok);
    }
}

std::vector<QMessageBox*> OpenMessageBoxes() {
    gui_bridge::AssertGuiThread();
    std::vector<QMessageBox*> result;
    for (auto& box : g_open) {
        if (box && box->isVisible()) result.push_back(box);
    }
    return result;
}

void PushBoxParent(QWidget* parent) {
    gui_bridge::AssertGuiThread();
    g_parents.push_back(parent);
}

void PopBoxParent(QWidget* parent) {
    gui_bridge::AssertGuiThread();
    // Removes the window wherever it stands in the stack, so parents may leave in any order.
    g_parents.erase(std::remove(g_parents.begin(), g_parents.end(), parent), g_parents.end());
}

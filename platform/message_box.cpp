#include "message_box.h"

#include <QEventLoop>
#include <QPointer>

#include <algorithm>
#include <mutex>
#include <vector>

#include "gui_bridge.h"
#include "message_box_qt.h"
#include "win_app.h"

namespace {
std::mutex g_handlerMutex;
MessageBoxHandler g_handler;

// GUI thread only.
std::vector<QPointer<QMessageBox>> g_open;
std::vector<QWidget*> g_parents;

QMessageBox::Icon IconOf(unsigned type) {
    switch (type & 0xF0u) {
        case MB_ICONERROR: return QMessageBox::Critical;
        case MB_ICONQUESTION: return QMessageBox::Question;
        case MB_ICONWARNING: return QMessageBox::Warning;
        case MB_ICONINFORMATION: return QMessageBox::Information;
        default: return QMessageBox::NoIcon;
    }
}

int ShowOnGuiThread(const std::string& text, const std::string& caption, unsigned type) {
    gui_bridge::AssertGuiThread();
    QWidget* parent = g_parents.empty() ? nullptr : g_parents.back();
    const bool yesNo = (type & 0x0Fu) == MB_YESNO;
    auto* box = new QMessageBox(IconOf(type), QString::fromStdString(caption), QString::fromStdString(text),
                                yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    if (yesNo) {
        box->setDefaultButton(QMessageBox::No);
        box->setEscapeButton(QMessageBox::No);
    }
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);
    QEventLoop loop;
    QObject::connect(box, &QMessageBox::finished, &loop, [&loop] { loop.quit(); });
    QObject::connect(box, &QObject::destroyed, &loop, [&loop] { loop.quit(); });
    g_open.emplace_back(box);
    box->show();
    QPointer<QMessageBox> guard(box);
    loop.exec();
    int answer = IDOK;
    if (yesNo) answer = guard && guard->result() == QMessageBox::Yes ? IDYES : IDNO;
    if (guard) guard->deleteLater();
    g_open.erase(std::remove(g_open.begin(), g_open.end(), QPointer<QMessageBox>(box)), g_open.end());
    g_open.erase(std::remove(g_open.begin(), g_open.end(), QPointer<QMessageBox>()), g_open.end());
    return answer;
}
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
    if (handler) {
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
    auto open = g_open;
    for (auto& box : open) {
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
    g_parents.erase(std::remove(g_parents.begin(), g_parents.end(), parent), g_parents.end());
}

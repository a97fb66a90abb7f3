#pragma once
// Helpers for widget tests: run a body inside a dialog's modal loop, answer
// message boxes, wait for a condition while the event loop runs.

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "dialog.h"
#include "message_box_qt.h"

// Runs body once the dialog is open, then cancels the dialog if the body left it open.
inline intptr_t RunInDialog(CDialog& dialog, const std::function<void()>& body) {
    QTimer::singleShot(0, [&] {
        body();
        if (dialog.IsOpen()) dialog.EndDialog(IDCANCEL);
    });
    return dialog.DoModal();
}

// Processes events until done() holds or the time runs out; true if it held.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// What a box says: its message, under the heading of a box that has one.
inline std::string BoxMessage(const QMessageBox* box) {
    const QString& message = box->informativeText().isEmpty() ? box->text() : box->informativeText();
    return message.toStdString();
}

// While alive, answers every message box that opens with its button and
// records the texts in the order the boxes appeared.
class BoxAnswerer {
public:
    BoxAnswerer() {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QMessageBox* box : OpenMessageBoxes()) {
                if (m_onBox) m_onBox(box);
                m_texts.push_back(BoxMessage(box));
                box->done(QMessageBox::Ok);
            }
        });
        m_timer.start();
    }
    // Called with each box before it is answered (to look at the dialog meanwhile).
    void OnBox(std::function<void(QMessageBox*)> fn) { m_onBox = std::move(fn); }
    const std::vector<std::string>& Texts() const { return m_texts; }
    void Clear() { m_texts.clear(); }

private:
    QTimer m_timer;
    std::vector<std::string> m_texts;
    std::function<void(QMessageBox*)> m_onBox;
};

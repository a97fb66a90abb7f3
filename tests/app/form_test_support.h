#pragma once
// Reading and working the main form as a user would.

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exchange_control.h"
#include "gui_test_support.h"
#include "mendle_dlg.h"
#include "resource_ids.h"
#include "widgets.h"

inline std::string Text(const CDialog& dialog, int id) {
    return WidgetText(dialog.ControlWidget(id)).toStdString();
}

inline QLineEdit* Edit(const CDialog& dialog, int id) {
    return qobject_cast<QLineEdit*>(dialog.ControlWidget(id));
}

inline void Click(const CDialog& dialog, int id) {
    QTest::mouseClick(qobject_cast<QAbstractButton*>(dialog.ControlWidget(id)), Qt::LeftButton);
}

// Replaces an edit's text as a user does: select all, then type.
inline void Retype(const CDialog& dialog, int id, const std::string& text) {
    QLineEdit* edit = Edit(dialog, id);
    edit->setFocus();
    edit->selectAll();
    if (text.empty()) {
        QTest::keyClick(edit, Qt::Key_Delete);
    } else {
        QTest::keyClicks(edit, QString::fromStdString(text));
    }
}

// Presses a button and waits (within a bound) until the work it started, if
// any, has ended: "Calc CRC-32" and the start command run theirs on a worker.
inline bool ClickAndWait(const CDialog& dialog, int id, int timeoutMs = 30000) {
    Click(dialog, id);
    return WaitUntil([] { return !exchange_control::Running(); }, timeoutMs);
}

inline std::vector<std::string> LogEntries(const CDialog& dialog) {
    std::vector<std::string> entries;
    auto* list = qobject_cast<QListWidget*>(dialog.ControlWidget(IDC_LOG));
    for (int i = 0; list && i < list->count(); ++i) entries.push_back(list->item(i)->text().toStdString());
    return entries;
}

// Runs fn on a thread of its own, as a worker would, while the GUI thread
// serves its calls.
inline void OnWorker(const std::function<void()>& fn) {
    std::atomic<bool> done = false;
    std::thread worker([&] {
        fn();
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 20000));
    worker.join();
}

#pragma once
// Bringing a file to a dialog from the desktop in widget tests: drops sent
// through the window as the platform sends them, and answering the file chooser.

#include <QApplication>
#include <QDropEvent>
#include <QFileDialog>
#include <QMimeData>
#include <QTimer>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "dialog.h"
#include "dialog_window.h"
#include "gui_test_support.h"

// Failures show texts as texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

struct DropResult {
    bool entered = false;
    bool dropped = false;
    Qt::DropAction action = Qt::IgnoreAction;
};

// Enter, move and drop at the middle of a control, sent to the window as the
// platform sends them, so the window picks the widget that takes the drop.
inline DropResult DropOn(CDialog& dialog, int id, QMimeData* mime, Qt::DropActions possible) {
    QWindow* window = dialog.Window()->windowHandle();
    QWidget* over = dialog.ControlWidget(id);
    QPoint at = over->mapTo(dialog.Window(), over->rect().center());
    DropResult result;
    QDragEnterEvent enter(at, possible, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    result.entered = enter.isAccepted();
    QDragMoveEvent move(at, possible, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &move);
    QDropEvent drop(at, possible, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    result.dropped = drop.isAccepted();
    result.action = drop.dropAction();
    return result;
}

inline std::unique_ptr<QMimeData> Urls(const QList<QUrl>& urls, const QString& text = {}) {
    auto mime = std::make_unique<QMimeData>();
    if (!urls.isEmpty()) mime->setUrls(urls);
    if (!text.isEmpty()) mime->setText(text);
    return mime;
}

// While alive, answers each file chooser that opens and records where it opened.
class ChooserAnswerer {
public:
    explicit ChooserAnswerer(std::function<void(QFileDialog*)> answer) : m_answer(std::move(answer)) {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* chooser = qobject_cast<QFileDialog*>(top);
                if (chooser == nullptr || !chooser->isVisible()) continue;
                m_folders.push_back(chooser->directory().absolutePath());
                m_answer(chooser);
            }
        });
        m_timer.start();
    }
    const std::vector<QString>& Folders() const { return m_folders; }

private:
    QTimer m_timer;
    std::function<void(QFileDialog*)> m_answer;
    std::vector<QString> m_folders;
};

inline void Pick(QFileDialog* chooser, const QString& path) {
    chooser->selectFile(path);
    static_cast<QDialog*>(chooser)->accept();
}

// Ctrl+O as a user presses it, on the focused control of the active window.
inline void PressCtrlO(CDialog& dialog) {
    dialog.Window()->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == dialog.Window(); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::ControlModifier);
}

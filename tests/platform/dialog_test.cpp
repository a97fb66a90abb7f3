/*
 * Runs small dialogs built from an in-memory template and checks three things: how fields move
 * between members and controls, which keys close the dialog, and how calls from other threads
 * reach the GUI thread. RunInDialog executes a lambda while the dialog is open, and the lambda
 * types, pushes or pulls and then inspects counters that TestDialog fills from its command
 * handler. The test thread is itself the GUI thread, so a test that starts a worker must keep
 * serving events with WaitUntil before it joins. The bridge test shuts the shared bridge down and
 * has to attach it again for the tests that follow.
 */
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dialog.h"
#include "dialog_window.h"
#include "event_loop.h"
#include "gui_bridge.h"
#include "gui_test_support.h"
#include "message_box.h"
#include "widgets.h"

namespace {

constexpr int kName = 10, kCount = 11, kSize = 12, kNote = 13, kButton = 20;

// One static template serves all the dialogs here, so the reference stays valid for the whole run.
// It has no Cancel button, so the IDCANCEL results below have to come from Esc or the close box
// alone.
const DialogTemplate& TestTemplate() {
    using K = ControlKind;
    static const DialogTemplate t{900,
                                  "Test",
                                  "MS Sans Serif",
                                  8,
                                  0,
                                  0,
                                  200,
                                  100,
                                  WS_CAPTION | WS_SYSMENU,
                                  {
                                      {IDOK, K::DefPushButton, "OK", 140, 80, 50, 14, WS_TABSTOP, nullptr},
                                      {kName, K::Edit, "", 10, 10, 80, 14, WS_BORDER | WS_TABSTOP, "Name"},
                                      {kCount, K::Edit, "", 10, 30, 40, 14, WS_BORDER | WS_TABSTOP, "Count"},
                                      {kSize, K::Edit, "", 10, 50, 40, 14, WS_BORDER | WS_TABSTOP, "Size"},
                                      {kNote, K::Static, "Static", 100, 10, 80, 8, 0, nullptr},
                                      {kButton, K::PushButton, "Press", 140, 60, 50, 14, WS_TABSTOP, nullptr},
                                  },
                                  {}};
    return t;
}

// name (text), count (16-bit), size (32-bit, 1..1024), note (text), in that order.
class TestDialog : public CDialog {
public:
    TestDialog() : CDialog(TestTemplate()) {}
    // The starting values double as "untouched" markers: a pull that stops early must leave 5 in
    // m_count or 16 in m_size.
    std::string m_name = "first";
    int16_t m_count = 5;
    int32_t m_size = 16;
    std::string m_note = "note";
    CEdit m_editSize;
    int m_sizeUpdates = 0;
    // The note as shown when the size edit reports a change. The note is exchanged after the size,
    // so this tells whether the notification came in the middle of a push or after it.
    std::string m_noteSeenAtUpdate;
    bool m_updateOnGuiThread = false;
    int m_presses = 0;
    // Counted before the base class acts, so it counts OK commands, including one that a bad field
    // then turns down.
    int m_ok = 0;
    int m_cancel = 0;

    // One list serves both directions, and its order is what the tests rely on: when a pull fails
    // at one field, the members above it are already new and those below keep their old values.
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Control(pDX, kSize, m_editSize);
        DDX_Text(pDX, kName, m_name);
        DDX_Text(pDX, kCount, m_count);
        DDX_Text(pDX, kSize, m_size);
        // Runs after the value is stored, so an out-of-range number stays in m_size: 1025 fails
        // the check, yet m_size is 1025 afterwards.
        DDV_MinMaxInt(pDX, m_size, 1, 1024);
        DDX_Text(pDX, kNote, m_note);
    }
    bool OnCommand(int id, int code) override {
        if (id == kSize && code == EN_UPDATE) {
            ++m_sizeUpdates;
            m_updateOnGuiThread = gui_bridge::OnGuiThread();
            m_noteSeenAtUpdate = Text(kNote);
            return true;
        }
        if (id == kButton && code == BN_CLICKED) {
            ++m_presses;
            return true;
        }
        if (id == IDOK) ++m_ok;
        if (id == IDCANCEL) ++m_cancel;
        return CDialog::OnCommand(id, code);
    }
    std::string Text(int id) const { return WidgetText(ControlWidget(id)).toStdString(); }
    // Null if the control is not an edit, or if there is no widget because the dialog is not open.
    QLineEdit* Edit(int id) const { return qobject_cast<QLineEdit*>(ControlWidget(id)); }
};

}  // namespace

TEST(DialogExchange, PushWritesChangedTextsOnlyAndGuiPushesRaiseNoNotifications) {
    TestDialog dialog;
    RunInDialog(dialog, [&] {
        EXPECT_EQ(dialog.Text(kName), "first");
        EXPECT_EQ(dialog.Text(kCount), "5");
        EXPECT_EQ(dialog.Text(kNote), "note");
        int changes = 0;
        QObject::connect(dialog.Edit(kName), &QLineEdit::textChanged, [&] { ++changes; });
        // QLineEdit::setText moves the cursor to the end, 5 for "first", even when the text is the
        // same, while textChanged stays silent for an equal text. A cursor still at 2 is therefore
        // the stronger proof that nothing was written.
        dialog.Edit(kName)->setCursorPosition(2);
        dialog.UpdateData(false);
        EXPECT_EQ(changes, 0) << "an unchanged text is not rewritten";
        EXPECT_EQ(dialog.Edit(kName)->cursorPosition(), 2);
        dialog.m_name = "second";
        dialog.m_size = 99;
        dialog.UpdateData(false);
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(dialog.Text(kSize), "99");
        EXPECT_EQ(dialog.m_sizeUpdates, 0) << "the dialog's own push notifies nobody";
        // One key, so one notification. It also shows that the zero above comes from the push
        // being quiet and not from a handler that never hears the edit.
        QTest::keyClicks(dialog.Edit(kSize), QStringLiteral("7"));
        EXPECT_EQ(dialog.m_sizeUpdates, 1) << "typing notifies";
    });
}

TEST(DialogExchange, PushForAnotherThreadNotifiesOnTheGuiThreadAfterTheWholeForm) {
    TestDialog dialog;
    RunInDialog(dialog, [&] {
        std::atomic<bool> done = false;
        std::thread worker([&] {
            gui_bridge::Call([&] {
                dialog.m_size = 64;
                dialog.m_note = "adopted";
                dialog.UpdateData(false);
            });
            done = true;
        });
        // The wait has to come before the join. Call blocks the worker until the GUI thread runs
        // its function, so joining first would leave both threads waiting for each other.
        EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
        worker.join();
        EXPECT_EQ(dialog.m_sizeUpdates, 1);
        EXPECT_TRUE(dialog.m_updateOnGuiThread);
        // The size is written before the note, so a notification sent at once would still have
        // seen "note".
        EXPECT_EQ(dialog.m_noteSeenAtUpdate, "adopted");
    });
}

TEST(DialogExchange, FailedPullReportsTheFieldFocusesItAndStopsThere) {
    struct Case {
        const char* name;
        const char* count;
        const char* size;
        // Empty means that the pull must succeed; focus is then not looked at.
        std::string message;
        int focus;
        int16_t countAfter;
        int32_t sizeAfter;
    };
    // A number that does not convert leaves its member alone, while one that converts but misses
    // the range is stored first. So "99999999999" leaves the size at 16, but "0" leaves 0. 32768
    // is one more than a 16-bit field holds, and the size typed beside it, 20, is never reached.
    const Case cases[] = {
        {"letters in the 16-bit field", "abc", "20", IntegerPrompt(), kCount, 5, 16},
        {"16-bit overflow", "32768", "20", IntegerPrompt(), kCount, 5, 16},
        {"empty number", "", "20", IntegerPrompt(), kCount, 5, 16},
        {"below the range", "-5", "0", IntegerRangePrompt(1, 1024), kSize, -5, 0},
        {"above the range", "7", "1025", IntegerRangePrompt(1, 1024), kSize, 7, 1025},
        {"32-bit overflow", "7", "99999999999", IntegerPrompt(), kSize, 7, 16},
        {"blanks around a number pass", " 12 ", "1024", "", 0, 12, 1024},
    };
    for (const auto& [name, count, size, message, focus, countAfter, sizeAfter] : cases) {
        TestDialog dialog;
        RunInDialog(dialog, [&] {
            // Must exist before the pull, which does not return until its message box has been
            // answered.
            BoxAnswerer boxes;
            bool selected = false;
            dialog.Edit(kName)->setText(QStringLiteral("typed"));
            dialog.Edit(kCount)->setText(QString::fromLatin1(count));
            dialog.Edit(kSize)->setText(QString::fromLatin1(size));
            QApplication::processEvents();
            bool ok = dialog.UpdateData(true);
            // Asks the window for its focus child, which works even when the desktop has not made
            // the window active.
            QWidget* focused = dialog.Window()->focusWidget();
            // The whole text should be selected, so that typing replaces the bad value. For the
            // empty number both sides are empty and this holds trivially.
            if (auto* edit = qobject_cast<QLineEdit*>(focused))
                selected = edit->selectedText() == edit->text();
            EXPECT_EQ(ok, message.empty()) << name;
            if (message.empty()) {
                EXPECT_TRUE(boxes.Texts().empty()) << name;
            } else {
                // Guards the index below. Inside a lambda ASSERT leaves only the lambda, so the
                // remaining cases still run.
                ASSERT_EQ(boxes.Texts().size(), 1u) << name;
                EXPECT_EQ(boxes.Texts()[0], message) << name;
                EXPECT_EQ(focused, dialog.ControlWidget(focus)) << name;
                EXPECT_TRUE(selected) << name;
            }
            EXPECT_EQ(dialog.m_name, "typed") << name << ": fields before the failure are new";
            EXPECT_EQ(dialog.m_count, countAfter) << name;
            EXPECT_EQ(dialog.m_size, sizeAfter) << name;
        });
    }
}

TEST(DialogExchange, PullFromAnotherThreadWaitsForTheBoxWhileTheDialogStaysUsable) {
    TestDialog dialog;
    RunInDialog(dialog, [&] {
        BoxAnswerer boxes;
        boxes.OnBox([&](QMessageBox*) {
            // The user can still work the dialog while the box is open.
            auto* button = qobject_cast<QPushButton*>(dialog.ControlWidget(kButton));
            QTest::mouseClick(button, Qt::LeftButton);
        });
        dialog.Edit(kCount)->setText(QStringLiteral("x"));
        // -1 means that the worker is still waiting; 0 and 1 are the refused and the accepted
        // pull.
        std::atomic<int> result = -1;
        std::thread worker([&] { result = dialog.UpdateData(true) ? 1 : 0; });
        EXPECT_TRUE(WaitUntil([&] { return result.load() != -1; }));
        worker.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{IntegerPrompt()});
        // The click came from inside the box handler, so a press counted here shows that the
        // dialog took input while the box was open.
        EXPECT_EQ(dialog.m_presses, 1);
    });
}

TEST(DialogKeys, EnterPressesTheFocusedButtonNeverFromAnEditAndEscCancelsWithoutAPull) {
    {
        TestDialog dialog;
        bool openAfterEnter = false;
        auto result = RunInDialog(dialog, [&] {
            QTest::keyClick(dialog.Edit(kName), Qt::Key_Return);
            // Kept in an outer variable because the dialog has closed by the time RunInDialog
            // returns.
            openAfterEnter = dialog.IsOpen();
            dialog.ControlWidget(kButton)->setFocus();
            QTest::keyClick(dialog.ControlWidget(kButton), Qt::Key_Return);
            EXPECT_EQ(dialog.m_presses, 1) << "Enter on a button presses it";
            dialog.ControlWidget(IDOK)->setFocus();
            // Key_Enter is the keypad's key, Key_Return the main one; both have to press the
            // button.
            QTest::keyClick(dialog.ControlWidget(IDOK), Qt::Key_Enter);
        });
        EXPECT_TRUE(openAfterEnter) << "Enter in an edit presses nothing";
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(dialog.m_ok, 1);
    }
    {
        TestDialog dialog;
        auto result = RunInDialog(dialog, [&] {
            BoxAnswerer boxes;
            // 0 is outside 1 to 1024, so a pull on Esc would raise a box and store 0. No box and a
            // size still at 16 show that none took place.
            dialog.Edit(kSize)->setText(QStringLiteral("0"));
            QTest::keyClick(dialog.Edit(kName), Qt::Key_Escape);
            EXPECT_TRUE(boxes.Texts().empty());
        });
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(dialog.m_cancel, 1);
        EXPECT_EQ(dialog.m_size, 16);
    }
    {
        TestDialog dialog;
        auto result = RunInDialog(dialog, [&] { dialog.Window()->close(); });
        EXPECT_EQ(result, IDCANCEL) << "the close box cancels";
    }
    {
        TestDialog dialog;
        bool stillOpen = false;
        RunInDialog(dialog, [&] {
            BoxAnswerer boxes;
            dialog.Edit(kSize)->setText(QStringLiteral("2000"));
            dialog.ControlWidget(IDOK)->setFocus();
            QTest::keyClick(dialog.ControlWidget(IDOK), Qt::Key_Return);
            stillOpen = dialog.IsOpen();
            EXPECT_EQ(boxes.Texts(), std::vector<std::string>{IntegerRangePrompt(1, 1024)});
        });
        EXPECT_TRUE(stillOpen) << "OK with a bad field keeps the dialog open";
    }
}

TEST(GuiBridge, RunsCallsOnTheGuiThreadAndReleasesWaitersAtShutdown) {
    std::thread::id ran;
    std::atomic<bool> done = false;
    std::thread worker([&] {
        gui_bridge::Call([&] { ran = std::this_thread::get_id(); });
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    worker.join();
    // The function ran on this very thread, so the plain id needs no lock.
    EXPECT_EQ(ran, std::this_thread::get_id());

    // A call the GUI thread never serves is released by the shutdown.
    std::atomic<int> result = -1;
    std::thread late([&] { result = gui_bridge::Call([] {}) ? 1 : 0; });
    // Gives the worker time to queue its call. If it starts later than that, the call is refused
    // instead of released, and the result is 0 either way.
    QThread::msleep(50);  // the GUI thread does not process events meanwhile
    gui_bridge::Shutdown();
    // No WaitUntil is needed here, since the shutdown has already let the worker go.
    late.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(gui_bridge::Call([] {})) << "calls after shutdown are refused";
    QApplication::processEvents();  // the stale event must not run
    // Comes after the stale event has been handled, and makes the bridge usable again for later
    // tests in this process.
    gui_bridge::Attach();
}

#if MENDLE_CHECK_AFFINITY
// A "GUI thread only" function called from a worker ends the program with its
// name, rather than racing with the GUI thread unseen.
TEST(ThreadAffinityDeathTest, GuiThreadOnlyFunctionsRefuseOtherThreads) {
    // This style starts the test program afresh for each death check instead of only forking,
    // which matters in a process that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Never opened, and the button is never bound. The thread check must therefore fire before the
    // functions look for a widget.
    TestDialog dialog;
    CButton button;
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"ControlWidget", [&] { dialog.ControlWidget(kName); }},
        {"ClickDlgItem", [&] { dialog.ClickDlgItem(kButton); }},
        {"Widget", [&] { button.Widget(); }},
        {"StartTimer", [] { StartTimer(1000, [] {}); }},
        {"CloseAllMessageBoxes", [] { CloseAllMessageBoxes(); }},
    };
    for (const auto& [name, call] : cases) {
        // The worker runs in the child process, whose error output must hold the function's name
        // followed by the message.
        EXPECT_DEATH(std::thread(call).join(), std::string(name) + ".*GUI thread only") << name;
    }
    // On the GUI thread the same calls pass the check.
    EXPECT_EQ(dialog.ControlWidget(kName), nullptr);
    EXPECT_EQ(button.Widget(), nullptr);
}
#endif

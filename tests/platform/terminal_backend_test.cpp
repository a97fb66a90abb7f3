// The window layer's terminal backend (mendle-cli): the same dialog, data
// exchange and bridge as the window's, over plain controls and a main loop
// that drains what other threads queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dialog.h"
#include "event_loop.h"
#include "gui_bridge.h"
#include "message_box.h"

namespace {

constexpr int kName = 10, kSize = 12, kNote = 13, kRadioA = 30, kRadioB = 31, kButton = 20;

// Built once and kept for the life of the program, so the reference each TestDialog hands to
// CDialog stays valid. The name and size fields start empty; their texts come from the members
// through DoDataExchange.
const DialogTemplate& TestTemplate() {
    using K = ControlKind;
    static const DialogTemplate t{901,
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
                                      {kName, K::Edit, "", 10, 10, 80, 14, WS_BORDER | WS_TABSTOP, nullptr},
                                      {kSize, K::Edit, "", 10, 50, 40, 14, WS_BORDER | WS_TABSTOP, nullptr},
                                      {kNote, K::Static, "Static", 100, 10, 80, 8, 0, nullptr},
                                      {kRadioA, K::RadioButton, "A", 100, 30, 40, 10, WS_TABSTOP, nullptr},
                                      {kRadioB, K::RadioButton, "B", 100, 40, 40, 10, 0, nullptr},
                                      {kButton, K::PushButton, "Press", 140, 60, 50, 14, WS_TABSTOP, nullptr},
                                  },
                                  {}};
    return t;
}

class TestDialog : public CDialog {
public:
    TestDialog() : CDialog(TestTemplate()) {}
    std::string m_name = "first";
    int32_t m_size = 16;
    std::string m_note = "note";
    CButton m_radioA, m_radioB, m_button;
    std::vector<int> m_commands;  // BN_CLICKED ids and EN_UPDATE of the size, in order
    // The note's text on the form at the moment the size reports EN_UPDATE. As the note is
    // exchanged after the size, it shows whether the report came during the push or after it.
    std::string m_noteSeenAtUpdate;

    // The order matters to the tests: the name comes before the size, so it is taken even when the
    // size fails, and the note comes after it, so an early size notification would still find the
    // old note. The range check follows the size's own exchange because it judges the value just
    // read into m_size.
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Control(pDX, kRadioA, m_radioA);
        DDX_Control(pDX, kRadioB, m_radioB);
        DDX_Control(pDX, kButton, m_button);
        DDX_Text(pDX, kName, m_name);
        DDX_Text(pDX, kSize, m_size);
        DDV_MinMaxInt(pDX, m_size, 1, 1024);
        DDX_Text(pDX, kNote, m_note);
    }
    bool OnCommand(int id, int code) override {
        if (code == BN_CLICKED || (id == kSize && code == EN_UPDATE)) m_commands.push_back(id);
        if (id == kSize && code == EN_UPDATE) m_noteSeenAtUpdate = GetDlgItemText(kNote);
        return CDialog::OnCommand(id, code);
    }
};

// Runs body on the main loop of an open dialog, then ends the dialog.
template <typename Body>
void RunInDialog(TestDialog& dialog, Body body) {
    // Queued before DoModal because DoModal blocks until the dialog ends. The task may hold
    // references to body and dialog, as both outlive that call.
    PostTask([&] {
        body();
        dialog.EndDialog(IDOK);
    });
    dialog.DoModal();
}

class TerminalBackend : public ::testing::Test {
protected:
    void SetUp() override { gui_bridge::Attach(); }
};

TEST_F(TerminalBackend, WorkersCallsRunOnTheMainThreadInTheirOrderAndCanEndTheDialog) {
    TestDialog dialog;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread worker;
    PostTask([&] {
        worker = std::thread([&] {
            for (int i = 0; i < 50; ++i) {
                gui_bridge::Call([&, i] {
                    // No lock guards the vectors: the pushes are expected on the main thread,
                    // which is also the one that reads them after the loop.
                    order.push_back(i);
                    threads.push_back(std::this_thread::get_id());
                });
            }
            // Called straight from the worker after its fifty calls. If the end overtook a queued
            // call, order would hold fewer than 50 entries.
            dialog.EndDialog(7);
        });
    });
    const auto main = std::this_thread::get_id();
    EXPECT_EQ(dialog.DoModal(), 7);
    worker.join();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
        EXPECT_EQ(threads[static_cast<size_t>(i)], main);
    }
}

TEST_F(TerminalBackend, TimersRunUntilStoppedAndTasksInTheirOrder) {
    TestDialog dialog;
    int ticks = 0;
    std::vector<int> tasks;
    int timer = 0;
    PostTask([&] {
        // Posted before 1 is recorded, yet it must wait until the running task returns. Run on the
        // spot it would give {2, 1}.
        PostTask([&] { tasks.push_back(2); });
        tasks.push_back(1);
        // The callback reads timer by reference, since the number is known only once StartTimer
        // has returned.
        timer = StartTimer(1, [&] {
            if (++ticks == 3) {
                StopTimer(timer);
                dialog.EndDialog(IDOK);
            }
        });
    });
    const auto start = std::chrono::steady_clock::now();
    dialog.DoModal();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ticks, 3) << "a stopped timer does not run again";
    EXPECT_EQ(tasks, (std::vector<int>{1, 2}));
}

TEST_F(TerminalBackend, ExchangeWritesChangedTextsAndTellsTheObserverOnlyOfChanges) {
    TestDialog dialog;
    std::vector<std::pair<int, std::string>> seen;
    dialog.SetTextObserver([&](int id, const std::string& text) { seen.emplace_back(id, text); });
    RunInDialog(dialog, [&] {
        EXPECT_EQ(dialog.GetDlgItemText(kName), "first");
        EXPECT_EQ(dialog.GetDlgItemText(kSize), "16");
        seen.clear();
        dialog.UpdateData(false);
        EXPECT_TRUE(seen.empty()) << "an unchanged text is not rewritten";
        dialog.m_note = "changed";
        dialog.UpdateData(false);
        EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{kNote, "changed"}}));
        EXPECT_TRUE(dialog.m_commands.empty()) << "the dialog's own push notifies nobody";
        // SetDlgItemText stands for the user's typing and so sends EN_UPDATE, unlike
        // UpdateData(false) in this same task.
        dialog.SetDlgItemText(kSize, "64");
        EXPECT_EQ(dialog.m_commands, std::vector<int>{kSize}) << "typing notifies";
        dialog.SetDlgItemText(kName, "typed");
        EXPECT_TRUE(dialog.UpdateData(true));
        EXPECT_EQ(dialog.m_name, "typed");
        EXPECT_EQ(dialog.m_size, 64);
    });
}

TEST_F(TerminalBackend, FailedPullTellsTheRangeAndLeavesTheValueInTheField) {
    TestDialog dialog;
    std::vector<std::string> boxes;
    // Collects the text in place of a box and answers IDOK at once, so the pull does not wait for
    // a user.
    SetMessageBoxHandler([&](const std::string& text, const std::string&, unsigned) {
        boxes.push_back(text);
        return IDOK;
    });
    RunInDialog(dialog, [&] {
        dialog.SetDlgItemText(kName, "kept");
        dialog.SetDlgItemText(kSize, "2000");
        EXPECT_FALSE(dialog.UpdateData(true));
        // 2000 is a valid integer, so DDX_Text stores it before DDV_MinMaxInt refuses it: a failed
        // pull can leave an out-of-range value in the member.
        EXPECT_EQ(dialog.m_size, 2000);
        EXPECT_EQ(dialog.m_name, "kept") << "fields before the failing one take their values";
        // This text fails at the parse, before the range check, hence the second message without
        // bounds.
        dialog.SetDlgItemText(kSize, "12x");
        EXPECT_FALSE(dialog.UpdateData(true));
        EXPECT_EQ(dialog.m_size, 2000) << "a text that does not parse leaves the field";
    });
    // The handler refers to the local boxes, so it must be gone before this test returns.
    SetMessageBoxHandler({});
    EXPECT_EQ(boxes, (std::vector<std::string>{"Please enter an integer between 1 and 1024.",
                                               "Please enter an integer."}));
}

TEST_F(TerminalBackend, PushForAnotherThreadNotifiesAfterTheWholeForm) {
    TestDialog dialog;
    std::thread worker;
    PostTask([&] {
        worker = std::thread([&] {
            // Here the push runs inside a call made for the worker, and the size's change from 16
            // to 64 notifies; the push from the dialog's own task in the exchange test did not.
            // The size is written before the note, so a notification sent at once would record
            // "note".
            gui_bridge::Call([&] {
                dialog.m_size = 64;
                dialog.m_note = "adopted";
                dialog.UpdateData(false);
            });
            dialog.EndDialog(IDOK);
        });
    });
    dialog.DoModal();
    worker.join();
    EXPECT_EQ(dialog.m_commands, std::vector<int>{kSize});
    EXPECT_EQ(dialog.m_noteSeenAtUpdate, "adopted") << "the edit reports once the whole form is written";
}

TEST_F(TerminalBackend, ClicksPressEnabledButtonsOnlyAndARadioClearsTheOthers) {
    TestDialog dialog;
    RunInDialog(dialog, [&] {
        dialog.ClickDlgItem(kRadioA);
        dialog.ClickDlgItem(kRadioB);
        EXPECT_EQ(dialog.m_radioA.GetCheck(), 0);
        EXPECT_EQ(dialog.m_radioB.GetCheck(), 1);
        dialog.m_button.EnableWindow(false);
        dialog.ClickDlgItem(kButton);
        EXPECT_FALSE(dialog.IsDlgItemEnabled(kButton));
        dialog.m_button.EnableWindow(true);
        dialog.ClickDlgItem(kButton);
        EXPECT_EQ(dialog.m_commands, (std::vector<int>{kRadioA, kRadioB, kButton}));
    });
}

TEST_F(TerminalBackend, ShutdownReleasesAWaiterAndRefusesLaterCalls) {
    std::atomic<int> result = -1;
    std::atomic<bool> staleRan = false;
    std::thread late([&] { result = gui_bridge::Call([&] { staleRan = true; }) ? 1 : 0; });
    // Gives the thread time to queue its call. Should it start later than 50 ms, the call meets a
    // closed bridge and gives the same false result.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no loop serves it meanwhile
    gui_bridge::Shutdown();
    late.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(gui_bridge::Call([] {})) << "calls after shutdown are refused";
    // The queued call must not run once a loop turns again.
    TestDialog dialog;
    // Attaching again lets a new loop run; a call left over from before the shutdown would run
    // here and set staleRan.
    gui_bridge::Attach();
    PostTask([&] { dialog.EndDialog(IDOK); });
    dialog.DoModal();
    EXPECT_FALSE(staleRan.load());
}

}  // namespace

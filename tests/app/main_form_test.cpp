/*
 * Works the main dialog with clicks and keys as a user would and checks its texts, focus, members
 * and message boxes. RunInDialog opens a dialog, runs the given steps while it is open and returns
 * how it ended. Tests of LogText, LogNumber and SetConnStatus use the shared g_mainDlg, because
 * these functions take no dialog; the others make their own. Work belonging to a worker goes
 * through OnWorker, which keeps the GUI thread serving calls until the work is over. What a test
 * changes in g_mode or g_mainDlg outlives it, so such values are put back.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "dialog_templates.h"
#include "dialog_window.h"
#include "form_test_support.h"
#include "gui_bridge.h"
#include "gui_test_support.h"
#include "mendle_dlg.h"
#include "app_globals.h"
#include "resource_ids.h"
#include "status_texts.h"
#include "widgets.h"

// Checks a freshly opened form before it is touched: no mode is chosen, so the start button still
// reads "Server/Client" and the controls of both modes are enabled.
TEST(MainForm, OpensWithEveryDefault) {
    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        const std::pair<int, const char*> texts[] = {
            {IDC_FILE_PATH, ""},
            {IDC_ADDRESS, "localhost"},
            {IDC_PORT, "5198"},
            {IDC_BLOCK_SIZE, "16"},
            {IDC_CONN_STATUS, "Select Server or Client mode"},
            {IDC_CONN_DETAIL, ""},
            {IDC_FILE_STATUS, "No File Open"},
            {IDC_FILE_SIZE, ""},
            {IDC_CRC, ""},
            {IDC_SEGMENTS, "0"},
            {IDC_ACTIVITY, "Idle"},
            {IDC_START, "Server/Client"},
        };
        for (auto [id, text] : texts) EXPECT_EQ(Text(dialog, id), text) << id;
        // The file's name is asked for by a hint, not by text to delete.
        EXPECT_EQ(Edit(dialog, IDC_FILE_PATH)->placeholderText().toStdString(), "EnterFileName");
        // The hint is asked for twice, from the Qt widget and through the dialog's own control, so
        // the two views of one edit must agree.
        EXPECT_EQ(dialog.m_editFilePath.GetCueBanner(), "EnterFileName");
        EXPECT_EQ(dialog.Window()->windowTitle().toStdString(), "Mendle");
        EXPECT_FALSE(dialog.Window()->windowIcon().isNull());
        EXPECT_EQ(dialog.m_radioServer.GetCheck(), 0);
        EXPECT_EQ(dialog.m_radioClient.GetCheck(), 0);
        for (int id : {IDOK, IDC_CHECK_STATS, IDC_CALC_CRC, IDC_START, IDC_SERVER, IDC_CLIENT, IDC_FILE_PATH,
                       IDC_CHOOSE_FILE, IDC_ADDRESS, IDC_PORT, IDC_BLOCK_SIZE, IDC_BLOCK_SPIN}) {
            EXPECT_TRUE(dialog.ControlWidget(id)->isEnabled()) << id;
        }
        EXPECT_FALSE(dialog.ControlWidget(IDC_LOG)->isVisible());
        // The mask keeps the low 16 bits, where the position stands, and drops whatever the higher
        // bits carry.
        EXPECT_EQ(dialog.m_spinBlockSize.GetPos() & 0xFFFFu, 16u) << "the arrows stand where the edit does";
        int lower = 0, upper = 0;
        // The arrows keep to the range that Quit accepts: the test of Quit below has 0 and 1025
        // refused, the first values outside it.
        dialog.m_spinBlockSize.GetRange(lower, upper);
        EXPECT_EQ(lower, 1);
        EXPECT_EQ(upper, 1024);
        const auto& items = dialog.GetSystemMenu(false)->Items();
        // Stops here if the menu is too short, since size() - 2 would wrap around and index far
        // outside the list.
        ASSERT_GE(items.size(), 2u);
        EXPECT_EQ(items[items.size() - 2].flags & MF_SEPARATOR, MF_SEPARATOR);
        EXPECT_EQ(items.back().text, "&About mendle...");
        // Windows keeps the low four bits of a system menu command for itself, so an added item
        // needs an id that is a multiple of 16.
        EXPECT_EQ(items.back().id, 16u);
        EXPECT_EQ(dialog.Window()->focusWidget(), dialog.ControlWidget(IDC_SERVER)) << "the mode first";
        EXPECT_FALSE(qobject_cast<QPushButton*>(dialog.ControlWidget(IDOK))->isDefault())
            << "no default button for Return to press";
    });
}

TEST(MainForm, TabFollowsTheScreenAndMnemonicsReachEveryControl) {
    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        // Every tab stop once, as the screen reads: mode, setup, then the buttons.
        const int order[] = {IDC_SERVER,      IDC_CLIENT,   IDC_FILE_PATH, IDC_CHOOSE_FILE,
                             IDC_BLOCK_SIZE,  IDC_ADDRESS,  IDC_PORT,      IDC_START,
                             IDC_CHECK_STATS, IDC_CALC_CRC, IDOK};
        // Starting on the last stop makes the first Tab wrap round to the first, so as many
        // presses as there are stops visit the full circle.
        dialog.ControlWidget(IDOK)->setFocus();
        std::vector<int> visited;
        for (size_t i = 0; i < std::size(order); ++i) {
            QTest::keyClick(dialog.Window()->focusWidget(), Qt::Key_Tab);
            int id = 0;
            // An id of 0 remains if the focus went to a control outside the list, and the
            // comparison below then fails at that position.
            for (int candidate : order) {
                if (dialog.ControlWidget(candidate) == dialog.Window()->focusWidget()) id = candidate;
            }
            visited.push_back(id);
        }
        EXPECT_EQ(visited, std::vector<int>(std::begin(order), std::end(order)));

        // Alt and the underlined letter: labels move the focus to their edits,
        // buttons and radios are pressed.
        QApplication::setActiveWindow(dialog.Window());
        // Qt delivers shortcuts to the active window, so without this wait the Alt keys could be
        // lost.
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.Window()));
        const std::pair<Qt::Key, int> focusKeys[] = {{Qt::Key_F, IDC_FILE_PATH},
                                                     {Qt::Key_B, IDC_BLOCK_SIZE},
                                                     {Qt::Key_A, IDC_ADDRESS},
                                                     {Qt::Key_P, IDC_PORT}};
        for (auto [key, id] : focusKeys) {
            // The focus goes back to Quit before each key, so a mnemonic that does nothing cannot
            // pass on the focus left by the one before.
            dialog.ControlWidget(IDOK)->setFocus();
            QTest::keyClick(dialog.Window(), key, Qt::AltModifier);
            EXPECT_EQ(dialog.Window()->focusWidget(), dialog.ControlWidget(id)) << id;
        }
        // A mnemonic presses its button as a short animated click does.
        QTest::keyClick(dialog.Window(), Qt::Key_S, Qt::AltModifier);
        // The press takes effect when the animated click ends, not when keyClick returns, hence
        // the wait. g_mode is 1 for the server and 0 for the client.
        EXPECT_TRUE(WaitUntil([] { return g_mode == 1; }));
        EXPECT_EQ(Text(dialog, IDC_START), "Start Server");
        QTest::keyClick(dialog.Window(), Qt::Key_C, Qt::AltModifier);
        EXPECT_TRUE(WaitUntil([] { return g_mode == 0; }));
        EXPECT_EQ(Text(dialog, IDC_START), "Connect");
        // With no file name, Check Stats and Connect both stop at their prompt, which shows that
        // the button was pressed without starting real work.
        Edit(dialog, IDC_FILE_PATH)->setText(QString());
        QTest::keyClick(dialog.Window(), Qt::Key_H, Qt::AltModifier);
        EXPECT_TRUE(WaitUntil([&] { return Text(dialog, IDC_FILE_STATUS) == "Please Enter a Filename"; }))
            << "Check Stats";
        // The start button is reached by N here because the client mode chosen above turned its
        // caption into "Connect"; C already belongs to the client radio button.
        QTest::keyClick(dialog.Window(), Qt::Key_N, Qt::AltModifier);
        EXPECT_TRUE(WaitUntil([&] {
            return Text(dialog, IDC_CONN_STATUS) == "Cannot Connect. Please Enter a Filename";
        })) << "Connect";
        // The controls keep the template's numbers, rectangles and order.
        const auto& controls = MainDialogTemplate().controls;
        ASSERT_EQ(controls.size(), 33u)
            << "the 30 of the form, the checksum's label, the chooser's button and the summary";
        EXPECT_EQ(controls.front().id, IDOK);
        // MapDialogRect turns the template's dialog units into pixels, so the comparison holds
        // whatever font the form is shown in.
        EXPECT_EQ(dialog.ControlWidget(IDOK)->geometry(), dialog.Window()->MapDialogRect(214, 208, 50, 14));
        EXPECT_EQ(dialog.ControlWidget(IDC_SERVER)->geometry(),
                  dialog.Window()->MapDialogRect(27, 41, 37, 10));
    });
    // Stands outside the steps, so it runs even if an ASSERT left them early, and later tests
    // start without a mode.
    g_mode = -1;
}

// The entries go in as -42, b, 0, A and come out sorted. Numbers are sorted as text, and "-42"
// comes first because the minus sign precedes the digits. m_strLogLine keeps the line logged last,
// not the one listed last.
TEST(MainForm, LogKeepsEntriesSortedWithoutRegardToCase) {
    RunInDialog(g_mainDlg, [&] {
        OnWorker([] {
            LogNumber(-42);
            LogText("b");
            LogNumber(0);
            LogText("A");
        });
        EXPECT_EQ(LogEntries(g_mainDlg), (std::vector<std::string>{"-42", "0", "A", "b"}));
        EXPECT_EQ(g_mainDlg.m_strLogLine, "A");
    });
}

TEST(MainForm, StatusOperationsKeepWhatTheUserTyped) {
    RunInDialog(g_mainDlg, [&] {
        QLineEdit* file = Edit(g_mainDlg, IDC_FILE_PATH);
        file->clear();
        QTest::keyClicks(file, QStringLiteral("typed.bin"));
        // The typed name has not reached m_strFilePath by itself. The status operation must pull
        // the form into the members before it pushes them back, or the push would replace the
        // typing with the old value.
        OnWorker([] { SetConnStatus("Connected.", "to the peer"); });
        EXPECT_EQ(file->text().toStdString(), "typed.bin");
        EXPECT_EQ(g_mainDlg.m_strFilePath, "typed.bin");
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_STATUS), "Connected.");
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_DETAIL), "to the peer");

        // A log line neither pulls nor pushes the form.
        g_mainDlg.m_strActivity = "Busy";
        // The member says "Busy" and the widget "Idle". A pull would turn the member into "Idle"
        // and a push would show "Busy", so both staying as they were rules out either.
        g_mainDlg.AddLogLine("line");
        EXPECT_EQ(g_mainDlg.m_strActivity, "Busy");
        EXPECT_EQ(Text(g_mainDlg, IDC_ACTIVITY), "Idle");
        EXPECT_EQ(g_mainDlg.m_strLogLine, "line");
        // The dialog is shared, and a later push would otherwise show "Busy" in another test.
        g_mainDlg.m_strActivity = "Idle";
    });
}

TEST(MainForm, AStatusOperationReportsABadPortWhileALogLineLeavesTheTypingAlone) {
    RunInDialog(g_mainDlg, [&] {
        BoxAnswerer boxes;
        // The flag tells whether the operation pulls the form. Pulling reads "12ab" as a port,
        // which fails, brings up the prompt and puts the last good port back in the edit; the log
        // functions leave the text as typed. m_nPort stays 5198 either way.
        const std::tuple<const char*, std::function<void()>, bool> operations[] = {
            {"AddLogLine", [] { g_mainDlg.AddLogLine("x"); }, false},
            {"LogText", [] { LogText("x"); }, false},
            {"LogNumber", [] { LogNumber(7); }, false},
            {"SetConnStatus", [] { SetConnStatus("s", "d"); }, true},
        };
        for (const auto& [name, operation, pulls] : operations) {
            boxes.Clear();
            Edit(g_mainDlg, IDC_PORT)->setText(QStringLiteral("12ab"));
            OnWorker(operation);
            if (pulls) {
                EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kPortPrompt}) << name;
                EXPECT_EQ(Text(g_mainDlg, IDC_PORT), "5198") << name;
            } else {
                EXPECT_TRUE(boxes.Texts().empty()) << name;
                EXPECT_EQ(Text(g_mainDlg, IDC_PORT), "12ab") << name;
            }
            EXPECT_EQ(g_mainDlg.m_nPort, 5198) << name;
        }
        Edit(g_mainDlg, IDC_PORT)->setText(QStringLiteral("5198"));
    });
}

TEST(MainForm, QuitChecksTheForm) {
    struct Case {
        const char* name;
        const char* port;
        const char* blockSize;
        std::string message;  // empty: the dialog ends
        int focus;
        int16_t port_after;
        int32_t blockSizeAfter;
    };
    // A number outside its range still reaches the member if it fits the type, so 0 and 1025 are
    // kept as block sizes. Port 32768 is one more than an int16_t holds and letters are no number,
    // so m_nPort stays 5198. A port of -5 fits and lets the dialog end.
    const Case cases[] = {
        {"block size 0", "5198", "0", kBlockSizePrompt, IDC_BLOCK_SIZE, 5198, 0},
        {"block size 1025", "5198", "1025", kBlockSizePrompt, IDC_BLOCK_SIZE, 5198, 1025},
        {"port 32768", "32768", "20", kPortPrompt, IDC_PORT, 5198, 20},
        {"letters in the port", "port", "20", kPortPrompt, IDC_PORT, 5198, 20},
        {"a negative port passes", "-5", "20", "", 0, -5, 20},
    };
    for (const auto& [name, port, blockSize, message, focus, portAfter, blockSizeAfter] : cases) {
        CMendleDlg dialog;
        bool openAfterQuit = false;
        std::vector<std::string> texts;
        auto result = RunInDialog(dialog, [&] {
            BoxAnswerer boxes;
            // The block size first: each change of it pulls and pushes the whole form.
            Edit(dialog, IDC_BLOCK_SIZE)->setText(QString::fromLatin1(blockSize));
            // Set before the block size, a bad port would be reported by that pull and not by
            // Quit.
            Edit(dialog, IDC_PORT)->setText(QString::fromLatin1(port));
            boxes.Clear();  // an out-of-range block size is reported as it is typed
            QTest::mouseClick(qobject_cast<QPushButton*>(dialog.ControlWidget(IDOK)), Qt::LeftButton);
            // Asked while the steps still run, because the dialog is closed by the time
            // RunInDialog returns.
            openAfterQuit = dialog.IsOpen();
            texts = boxes.Texts();
            if (openAfterQuit) {
                EXPECT_EQ(dialog.Window()->focusWidget(), dialog.ControlWidget(focus)) << name;
            }
        });
        EXPECT_EQ(openAfterQuit, !message.empty()) << name;
        // A refused Quit leaves the dialog open when the steps end, and RunInDialog then reports
        // IDCANCEL; an accepted one gives IDOK.
        EXPECT_EQ(result, message.empty() ? IDOK : IDCANCEL) << name;
        if (!message.empty()) {
            EXPECT_EQ(texts, std::vector<std::string>{message}) << name;
        }
        EXPECT_EQ(dialog.m_nPort, portAfter) << name;
        EXPECT_EQ(dialog.m_nBlockSizeKB, blockSizeAfter) << name;
    }

    // Enter finishes a typed value and never ends the program; on a button it presses that button.
    CMendleDlg enterDialog;
    auto result = RunInDialog(enterDialog, [&] {
        for (int id : {IDC_FILE_PATH, IDC_ADDRESS, IDC_PORT, IDC_BLOCK_SIZE}) {
            // Qt has two codes: Key_Return for the main key and Key_Enter for the one on the
            // keypad.
            for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
                QTest::keyClick(Edit(enterDialog, id), key);
                EXPECT_TRUE(enterDialog.IsOpen()) << id;
            }
        }
        enterDialog.ControlWidget(IDC_FILE_PATH)->setFocus();
        // The empty name gives Check Stats a message to show at once, which proves that Return
        // pressed it.
        Edit(enterDialog, IDC_FILE_PATH)->clear();
        enterDialog.ControlWidget(IDC_CHECK_STATS)->setFocus();
        QTest::keyClick(enterDialog.ControlWidget(IDC_CHECK_STATS), Qt::Key_Return);
        EXPECT_EQ(Text(enterDialog, IDC_FILE_STATUS), "Please Enter a Filename");
        EXPECT_TRUE(enterDialog.IsOpen());
        enterDialog.ControlWidget(IDOK)->setFocus();
        QTest::keyClick(enterDialog.ControlWidget(IDOK), Qt::Key_Return);
    });
    EXPECT_EQ(result, IDOK) << "Enter on Quit";
}

// Compares the checksum with zlib's own over the same bytes and watches the form at each tick of
// the bar. With 300000 bytes and 50 steps, a step stands for 6000 bytes.
TEST(MainForm, WholeFileChecksumShowsItsActivityAndStepsTheBar) {
    std::vector<unsigned char> data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's.
    char path[] = "/tmp/mendle_form_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "w+b");
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    // Moves the bytes from the stream's buffer into the file, so that a read through the
    // descriptor finds them too.
    std::fflush(file);

    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        // The pass only queues for the form; held at each tick until the form
        // has been looked at, it shows every step.
        std::vector<std::string> activity;
        std::vector<int> steps;
        // The gate runs on the worker, and the Call inside it waits for the GUI thread. The
        // updates queued before it are shown first, so the samples are of this tick's text and
        // position.
        dialog.m_crcTickGate = [&](int64_t) {
            gui_bridge::Call([&] {
                activity.push_back(Text(dialog, IDC_ACTIVITY));
                steps.push_back(dialog.m_progress.GetPos());
            });
        };
        uint32_t crc = 0;
        OnWorker([&] {
            crc = dialog.CrcOfRangeWithProgress(file, 0, static_cast<int32_t>(data.size())).crc;
            gui_bridge::Call([] {});  // everything the pass queued has been shown by now
        });
        EXPECT_EQ(crc, crc32(0, data.data(), static_cast<uInt>(data.size())));
        EXPECT_EQ(activity, std::vector<std::string>(50, "Calculating CRC-32"));
        // Expects 1 to 50, so the bar has already moved when the first tick is seen, and no step
        // is skipped or repeated.
        std::vector<int> each(50);
        for (size_t i = 0; i < each.size(); ++i) each[i] = static_cast<int>(i + 1);
        EXPECT_EQ(steps, each);
        EXPECT_EQ(Text(dialog, IDC_ACTIVITY), "Idle");
        // The bar stays full after the pass, while the activity text goes back to "Idle".
        EXPECT_EQ(dialog.m_progress.GetPos(), 50);
        EXPECT_TRUE(LogEntries(dialog).empty());
    });
    // Closing the stream also closes the descriptor that fdopen took over. The worker has been
    // joined by now, so nothing still reads the file.
    std::fclose(file);
    std::remove(path);
}

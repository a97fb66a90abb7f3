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
#include "gui_test_support.h"
#include "mendle_dlg.h"
#include "resource_ids.h"
#include "widgets.h"

TEST(MainForm, OpensWithEveryDefault) {
    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        const std::pair<int, const char*> texts[] = {
            {IDC_FILE_PATH, "EnterFileName"},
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
        EXPECT_EQ(dialog.Window()->windowTitle().toStdString(), "Mendle");
        EXPECT_FALSE(dialog.Window()->windowIcon().isNull());
        EXPECT_EQ(dialog.m_radioServer.GetCheck(), 0);
        EXPECT_EQ(dialog.m_radioClient.GetCheck(), 0);
        for (int id : {IDOK, IDC_CHECK_STATS, IDC_CALC_CRC, IDC_START, IDC_SERVER, IDC_CLIENT, IDC_FILE_PATH,
                       IDC_ADDRESS, IDC_PORT, IDC_BLOCK_SIZE, IDC_BLOCK_SPIN}) {
            EXPECT_TRUE(dialog.ControlWidget(id)->isEnabled()) << id;
        }
        EXPECT_FALSE(dialog.ControlWidget(IDC_LOG)->isVisible());
        EXPECT_EQ(dialog.m_spinBlockSize.GetPos() & 0xFFFFu, 17u);
        int lower = 0, upper = 0;
        dialog.m_spinBlockSize.GetRange(lower, upper);
        EXPECT_EQ(lower, 1);
        EXPECT_EQ(upper, 1024);
        const auto& items = dialog.GetSystemMenu(false)->Items();
        ASSERT_GE(items.size(), 2u);
        EXPECT_EQ(items[items.size() - 2].flags & MF_SEPARATOR, MF_SEPARATOR);
        EXPECT_EQ(items.back().text, "&About mendle...");
        EXPECT_EQ(items.back().id, 16u);
        EXPECT_EQ(dialog.Window()->focusWidget(), dialog.ControlWidget(IDOK));
        EXPECT_EQ(dialog.m_crcTable[1], 0x77073096u) << "the table is built when the dialog opens";
        EXPECT_EQ(dialog.m_crcTable[255], 0x2D02EF8Du);

        // Tab order follows the template.
        std::vector<QWidget*> expected;
        for (const auto& c : MainDialogTemplate().controls) {
            if ((c.style & WS_TABSTOP) != 0) expected.push_back(dialog.ControlWidget(c.id));
        }
        std::vector<QWidget*> chain;
        QWidget* w = expected.front();
        for (size_t i = 0; i < expected.size(); ++i) {
            chain.push_back(w);
            do {
                w = w->nextInFocusChain();
            } while (w->focusPolicy() != Qt::StrongFocus);
        }
        EXPECT_EQ(chain, expected);
    });
}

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
        OnWorker([] { SetConnStatus("Connected.", "to the peer"); });
        EXPECT_EQ(file->text().toStdString(), "typed.bin");
        EXPECT_EQ(g_mainDlg.m_strFilePath, "typed.bin");
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_STATUS), "Connected.");
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_DETAIL), "to the peer");

        // A field assigned and not pushed is lost at the next pull.
        g_mainDlg.m_strActivity = "Busy";
        g_mainDlg.AddLogLine("line");
        EXPECT_EQ(g_mainDlg.m_strActivity, "Idle");
        EXPECT_EQ(Text(g_mainDlg, IDC_ACTIVITY), "Idle");
    });
}

TEST(MainForm, EveryStatusOperationReportsABadPortAndPutsTheLastGoodOneBack) {
    RunInDialog(g_mainDlg, [&] {
        BoxAnswerer boxes;
        const std::pair<const char*, std::function<void()>> operations[] = {
            {"AddLogLine", [] { g_mainDlg.AddLogLine("x"); }},
            {"LogText", [] { LogText("x"); }},
            {"LogNumber", [] { LogNumber(7); }},
            {"SetConnStatus", [] { SetConnStatus("s", "d"); }},
        };
        for (const auto& [name, operation] : operations) {
            boxes.Clear();
            Edit(g_mainDlg, IDC_PORT)->setText(QStringLiteral("12ab"));
            OnWorker(operation);
            EXPECT_EQ(boxes.Texts(), std::vector<std::string>{IntegerPrompt()}) << name;
            EXPECT_EQ(Text(g_mainDlg, IDC_PORT), "5198") << name;
            EXPECT_EQ(g_mainDlg.m_nPort, 5198) << name;
        }
    });
}

TEST(MainForm, QuitChecksTheFormAndEscDoesNot) {
    struct Case {
        const char* name;
        const char* port;
        const char* blockSize;
        std::string message;  // empty: the dialog ends
        int focus;
        int16_t port_after;
        int32_t blockSizeAfter;
    };
    const Case cases[] = {
        {"block size 0", "5198", "0", IntegerRangePrompt(1, 1024), IDC_BLOCK_SIZE, 5198, 0},
        {"block size 1025", "5198", "1025", IntegerRangePrompt(1, 1024), IDC_BLOCK_SIZE, 5198, 1025},
        {"port 32768", "32768", "20", IntegerPrompt(), IDC_PORT, 5198, 20},
        {"letters in the port", "port", "20", IntegerPrompt(), IDC_PORT, 5198, 20},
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
            Edit(dialog, IDC_PORT)->setText(QString::fromLatin1(port));
            boxes.Clear();  // an out-of-range block size is reported as it is typed
            QTest::mouseClick(qobject_cast<QPushButton*>(dialog.ControlWidget(IDOK)), Qt::LeftButton);
            openAfterQuit = dialog.IsOpen();
            texts = boxes.Texts();
            if (openAfterQuit) {
                EXPECT_EQ(dialog.Window()->focusWidget(), dialog.ControlWidget(focus)) << name;
            }
        });
        EXPECT_EQ(openAfterQuit, !message.empty()) << name;
        EXPECT_EQ(result, message.empty() ? IDOK : IDCANCEL) << name;
        if (!message.empty()) {
            EXPECT_EQ(texts, std::vector<std::string>{message}) << name;
        }
        EXPECT_EQ(dialog.m_nPort, portAfter) << name;
        EXPECT_EQ(dialog.m_nBlockSizeKB, blockSizeAfter) << name;
    }

    CMendleDlg dialog;
    std::vector<std::string> texts;
    auto result = RunInDialog(dialog, [&] {
        BoxAnswerer boxes;
        Edit(dialog, IDC_BLOCK_SIZE)->setText(QStringLiteral("0"));
        boxes.Clear();
        QTest::keyClick(dialog.Window(), Qt::Key_Escape);
        texts = boxes.Texts();
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(texts.empty()) << "Esc ends the dialog without a pull";

    CMendleDlg enterDialog;
    result =
        RunInDialog(enterDialog, [&] { QTest::keyClick(Edit(enterDialog, IDC_FILE_PATH), Qt::Key_Return); });
    EXPECT_EQ(result, IDOK) << "Enter in an edit presses Quit";
}

TEST(MainForm, WholeFileChecksumShowsItsActivityAndStepsTheBar) {
    std::vector<unsigned char> data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    char path[] = "/tmp/mendle_form_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "w+b");
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    std::fflush(file);

    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        // An out-of-range block size stays in the form, so every pull after a
        // step shows a box, which lets the test look at the form mid-pass.
        BoxAnswerer boxes;
        std::vector<std::string> activity;
        boxes.OnBox([&](QMessageBox*) { activity.push_back(Text(dialog, IDC_ACTIVITY)); });
        Edit(dialog, IDC_BLOCK_SIZE)->setText(QStringLiteral("0"));
        dialog.UpdateData(true);
        activity.clear();
        uint32_t crc = dialog.CrcOfRangeWithProgress(file, 0, static_cast<int32_t>(data.size()));
        EXPECT_EQ(crc, crc32(0, data.data(), static_cast<uInt>(data.size())));
        EXPECT_EQ(activity, std::vector<std::string>(50, "Calculating CRC-32"));
        EXPECT_EQ(Text(dialog, IDC_ACTIVITY), "Idle");
        EXPECT_EQ(dialog.m_progress.GetPos(), 50);
        EXPECT_TRUE(LogEntries(dialog).empty());

        // A range past the end stops reading and says so in the log.
        boxes.Clear();
        Edit(dialog, IDC_BLOCK_SIZE)->setText(QStringLiteral("16"));
        uint32_t partial = 0;
        OnWorker([&] { partial = dialog.CrcOfRange(file, 100, static_cast<int32_t>(data.size()) + 5000); });
        EXPECT_EQ(partial, crc32(0, data.data() + 100, static_cast<uInt>(data.size() - 100)));
        EXPECT_EQ(LogEntries(dialog), std::vector<std::string>{"\nnot at right position!!"});
    });
    std::fclose(file);
    std::remove(path);
}

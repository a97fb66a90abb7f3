// The main window as a desktop user meets it: the keys that never end it by
// accident, a frame that grows, a title that names the work, the form locked
// while work runs, no line left over from an earlier attempt, and messages
// that name the field.
#include <unistd.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_globals.h"
#include "dialog_window.h"
#include "exchange_control.h"
#include "file_target_test_support.h"
#include "form_test_support.h"
#include "status_texts.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("mendle_window_" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        m_file = m_dir / "good.bin";
        Write(m_file, Pattern(5000, 3));
        g_mode = -1;
    }
    void TearDown() override {
        fs::remove_all(m_dir);
        g_mode = -1;
    }

    // A server waiting for a client that never comes: work that runs until it is stopped.
    void StartWaitingServer(CMendleDlg& dlg) {
        Click(dlg, IDC_SERVER);
        Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
        Edit(dlg, IDC_PORT)->setText(QString::number(FreePort()));
        Click(dlg, IDC_START);
        ASSERT_TRUE(exchange_control::Running());
        ASSERT_TRUE(WaitUntil([&] { return Text(dlg, IDC_CONN_STATUS) == kServerStartedText; }))
            << Text(dlg, IDC_CONN_STATUS);
    }

    static bool BoxOpen() { return !OpenMessageBoxes().empty(); }

    fs::path m_dir;
    fs::path m_file;
};

// Each control of the window with the focus.
const int kFocusable[] = {IDC_SERVER,      IDC_CLIENT,   IDC_FILE_PATH, IDC_CHOOSE_FILE,
                          IDC_BLOCK_SIZE,  IDC_ADDRESS,  IDC_PORT,      IDC_START,
                          IDC_CHECK_STATS, IDC_CALC_CRC, IDOK};

}  // namespace

TEST_F(Window, ReturnAndEscEndNothingUnlessQuitHasTheFocus) {
    // Idle, in client mode with no file named, so that a pressed Start or
    // file command starts nothing.
    for (int id : kFocusable) {
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            CMendleDlg dlg;
            bool open = true;
            std::vector<std::string> asked;
            const intptr_t result = RunInDialog(dlg, [&] {
                BoxAnswerer boxes;
                // Return on the chooser's button opens the chooser: it is closed unanswered.
                ChooserAnswerer choosers([](QFileDialog* chooser) { chooser->reject(); });
                Click(dlg, IDC_CLIENT);
                Edit(dlg, IDC_FILE_PATH)->clear();
                dlg.ControlWidget(id)->setFocus();
                ASSERT_EQ(dlg.Window()->focusWidget(), dlg.ControlWidget(id)) << id;
                QTest::keyClick(dlg.ControlWidget(id), key);
                if (id == IDC_CHOOSE_FILE && key != Qt::Key_Escape) {
                    EXPECT_TRUE(WaitUntil([&] { return choosers.Folders().size() == 1u; }));
                }
                open = dlg.IsOpen();
                asked = boxes.Texts();
                EXPECT_FALSE(exchange_control::Running()) << id;
            });
            const bool quits = id == IDOK && key != Qt::Key_Escape;
            EXPECT_EQ(open, !quits) << "control " << id << " key " << key;
            EXPECT_EQ(result, quits ? IDOK : IDCANCEL) << "control " << id << " key " << key;
            EXPECT_TRUE(asked.empty()) << "control " << id << ": idle, nothing is asked";
        }
    }

    // Working: everything but Stop and Quit is disabled; Esc still ends
    // nothing, Return on Quit asks first and Return on Stop stops.
    struct Case {
        int focus;
        Qt::Key key;
        bool asks;
        bool stops;
    };
    const Case working[] = {
        {IDOK, Qt::Key_Escape, false, false},
        {IDC_START, Qt::Key_Escape, false, false},
        {IDOK, Qt::Key_Return, true, false},
        {IDC_START, Qt::Key_Return, false, true},
    };
    for (const auto& [focus, key, asks, stops] : working) {
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            StartWaitingServer(dlg);
            BoxAnswerer boxes;  // answers Ok, which is no "Stop and Quit"
            dlg.ControlWidget(focus)->setFocus();
            QTest::keyClick(dlg.ControlWidget(focus), key);
            EXPECT_TRUE(dlg.IsOpen()) << focus << " " << key;
            EXPECT_EQ(boxes.Texts(),
                      asks ? std::vector<std::string>{kQuitWhileServingText} : std::vector<std::string>{})
                << focus << " " << key;
            EXPECT_EQ(WaitUntil([] { return !exchange_control::Running(); }, stops ? 5000 : 200), stops)
                << focus << " " << key;
            if (exchange_control::Running()) Click(dlg, IDC_START);
            EXPECT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
        });
    }
}

TEST_F(Window, IsANormalMainWindowThatGrowsSideways) {
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        DialogWindow* window = dlg.Window();
        EXPECT_EQ(window->windowModality(), Qt::NonModal);
        EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_TRUE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
        const QSize opening = window->size();
        EXPECT_EQ(window->minimumSize(), opening) << "it never shrinks below the form";
        EXPECT_GT(window->maximumWidth(), opening.width());

        struct Follows {
            int id;
            int dx;      // how far it moves
            int dwidth;  // how much it widens
        };
        const int grow = 240;
        const Follows follows[] = {
            {IDC_FILE_PATH, 0, grow},   {IDC_ADDRESS, 0, grow},     {IDC_CONN_STATUS, 0, grow},
            {IDC_CONN_DETAIL, 0, grow}, {IDC_FILE_STATUS, 0, grow}, {IDC_PROGRESS, 0, grow},
            {IDC_BLOCK_SIZE, grow, 0},  {IDC_BLOCK_SPIN, grow, 0},  {IDC_PORT, grow, 0},
            {IDC_CHOOSE_FILE, grow, 0}, {IDC_START, grow, 0},       {IDOK, grow, 0},
            {IDC_SERVER, 0, 0},         {IDC_CLIENT, 0, 0},
        };
        std::vector<QRect> before;
        for (const auto& f : follows) before.push_back(dlg.ControlWidget(f.id)->geometry());
        window->resize(opening.width() + grow, opening.height());
        ASSERT_TRUE(WaitUntil([&] { return window->width() == opening.width() + grow; }));
        for (size_t i = 0; i < std::size(follows); ++i) {
            const QRect now = dlg.ControlWidget(follows[i].id)->geometry();
            EXPECT_EQ(now.x(), before[i].x() + follows[i].dx) << follows[i].id;
            EXPECT_EQ(now.width(), before[i].width() + follows[i].dwidth) << follows[i].id;
            EXPECT_EQ(now.y(), before[i].y()) << follows[i].id;
        }
        // A wider File edit shows a longer path whole, and needs no tooltip for it.
        const std::string path = "/srv/images/" + std::string(40, 'x') + "/damaged.img";
        Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(path));
        EXPECT_TRUE(Edit(dlg, IDC_FILE_PATH)->toolTip().isEmpty());
        window->resize(opening);
        ASSERT_TRUE(WaitUntil([&] { return window->size() == opening; }));
        EXPECT_EQ(Edit(dlg, IDC_FILE_PATH)->toolTip().toStdString(), path)
            << "cut again: the tooltip is back";
        for (size_t i = 0; i < std::size(follows); ++i) {
            EXPECT_EQ(dlg.ControlWidget(follows[i].id)->geometry(), before[i]) << follows[i].id;
        }
    });
}

TEST_F(Window, TheTitleNamesTheModeAndTheFileOfTheWork) {
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        const auto title = [&] { return dlg.Window()->windowTitle().toStdString(); };
        EXPECT_EQ(title(), "Mendle");
        Click(dlg, IDC_CLIENT);
        EXPECT_EQ(title(), "Mendle Client");
        Click(dlg, IDC_SERVER);
        EXPECT_EQ(title(), "Mendle Server");
        StartWaitingServer(dlg);
        EXPECT_EQ(title(), "good.bin \u2013 Mendle Server");
        Click(dlg, IDC_START);
        ASSERT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
        EXPECT_EQ(title(), "Mendle Server");
    });
}

TEST_F(Window, WhatTheRunningWorkDoesNotReadIsDisabledUntilItEnds) {
    const int locked[] = {IDC_SERVER,     IDC_CLIENT,  IDC_FILE_PATH, IDC_CHOOSE_FILE, IDC_BLOCK_SIZE,
                          IDC_BLOCK_SPIN, IDC_ADDRESS, IDC_PORT,      IDC_CHECK_STATS, IDC_CALC_CRC};
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        BoxAnswerer boxes;
        StartWaitingServer(dlg);
        for (int id : locked) EXPECT_FALSE(dlg.ControlWidget(id)->isEnabled()) << id;
        EXPECT_TRUE(dlg.ControlWidget(IDC_START)->isEnabled());
        EXPECT_TRUE(dlg.ControlWidget(IDOK)->isEnabled());
        // Stop reads nothing of the form: no box, whatever the edits hold.
        Edit(dlg, IDC_PORT)->setText(QStringLiteral("5198x"));
        Click(dlg, IDC_START);
        ASSERT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
        EXPECT_TRUE(boxes.Texts().empty());
        // A server takes its block size from its client and listens on every address.
        for (int id : locked) {
            const bool serverOnly = id == IDC_BLOCK_SIZE || id == IDC_BLOCK_SPIN || id == IDC_ADDRESS;
            EXPECT_EQ(dlg.ControlWidget(id)->isEnabled(), !serverOnly) << id;
        }
        Click(dlg, IDC_CLIENT);
        for (int id : locked) EXPECT_TRUE(dlg.ControlWidget(id)->isEnabled()) << id;
    });
}

TEST_F(Window, NoLineOfAnEarlierAttemptStaysBesideTheNextOne) {
    const int closedPort = FreePort();
    struct Case {
        const char* name;
        std::function<void(CMendleDlg&)> next;  // after a Connect refused by the peer
        const char* status;
        const char* detail;
    };
    const Case cases[] = {
        {"no file name", [](CMendleDlg& dlg) { Edit(dlg, IDC_FILE_PATH)->clear(); },
         "Cannot Connect. Please Enter a Filename", " "},
        {"a file that cannot be opened",
         [this](CMendleDlg& dlg) {
             Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString((m_dir / "missing").string()));
         },
         "Not Connected. Enter an Address to a Server", " "},
        {"a block size the form refuses", [](CMendleDlg& dlg) { Retype(dlg, IDC_BLOCK_SIZE, "2000"); },
         "Not Connected. Enter an Address to a Server", " "},
        {"a port the form cannot hold", [](CMendleDlg& dlg) { Retype(dlg, IDC_PORT, "70000"); },
         "Not Connected. Enter an Address to a Server", " "},
        {"no address", [](CMendleDlg& dlg) { Edit(dlg, IDC_ADDRESS)->clear(); },
         "Not Connected. No Address Entered", " "},
    };
    for (const auto& [name, next, status, detail] : cases) {
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            BoxAnswerer boxes;
            Click(dlg, IDC_CLIENT);
            Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
            Edit(dlg, IDC_ADDRESS)->setText(QStringLiteral("127.0.0.1"));
            Edit(dlg, IDC_PORT)->setText(QString::number(closedPort));
            ASSERT_TRUE(ClickAndWait(dlg, IDC_START)) << name;
            ASSERT_EQ(Text(dlg, IDC_CONN_STATUS), "Cannot Connect. Invalid Socket...") << name;
            ASSERT_NE(Text(dlg, IDC_CONN_DETAIL), " ") << name << ": the reason of the refused connect";
            next(dlg);
            ASSERT_TRUE(ClickAndWait(dlg, IDC_START)) << name;
            EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), status) << name;
            EXPECT_EQ(Text(dlg, IDC_CONN_DETAIL), detail) << name;
            EXPECT_TRUE(dlg.ControlWidget(IDC_BLOCK_SIZE)->isEnabled()) << name;
            EXPECT_EQ(Text(dlg, IDC_START), "Connect") << name;
        });
    }

    // A restarted server: the activity and the bar of the last exchange go.
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        dlg.m_strActivity = "Transferred 2341 of 2926";
        dlg.RefreshForm();
        dlg.m_progress.SetRange(0, 100);
        dlg.m_progress.SetPos(80);
        StartWaitingServer(dlg);
        EXPECT_EQ(Text(dlg, IDC_ACTIVITY), "Idle");
        EXPECT_EQ(dlg.m_progress.GetPos(), 0);
        Click(dlg, IDC_START);
        EXPECT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
    });
}

TEST_F(Window, ARefusedPortIsNamedWithItsRangeAndStaysAsTyped) {
    struct Case {
        const char* typed;
        const char* status;
    };
    const Case cases[] = {
        {"0", "Cannot Connect. Port is out of Range."},
        {"70000", "Not Connected. Enter an Address to a Server"},
        {"abc", "Not Connected. Enter an Address to a Server"},
        {"10001", "Cannot Connect. Port is out of Range."},
    };
    for (const auto& [typed, status] : cases) {
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            BoxAnswerer boxes;
            std::vector<std::string> titles;
            boxes.OnBox([&](QMessageBox* box) { titles.push_back(box->windowTitle().toStdString()); });
            Click(dlg, IDC_CLIENT);
            Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
            Retype(dlg, IDC_PORT, typed);
            Click(dlg, IDC_START);
            EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Port must be a whole number from 1 to 10000"})
                << typed;
            EXPECT_EQ(titles, std::vector<std::string>{"Mendle"}) << typed;
            EXPECT_EQ(Text(dlg, IDC_PORT), typed) << "left to be mended";
            EXPECT_EQ(dlg.Window()->focusWidget(), dlg.ControlWidget(IDC_PORT)) << typed;
            EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), status) << typed;
            EXPECT_EQ(Text(dlg, IDC_FILE_STATUS), "No File Open") << typed << ": nothing was opened";
            EXPECT_FALSE(exchange_control::Running()) << typed;
        });
    }
}

TEST_F(Window, TheQuitQuestionNamesItsVerbsAndGoesWithTheWork) {
    // The question waits inside the Quit handler; what the user does meanwhile
    // runs in its loop.
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        StartWaitingServer(dlg);
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(WaitUntil(BoxOpen));
            QMessageBox* box = OpenMessageBoxes().front();
            EXPECT_EQ(box->windowTitle().toStdString(), "Mendle");
            EXPECT_EQ(box->text().toStdString(), kQuitWhileServingText);
            EXPECT_EQ(box->button(QMessageBox::Yes)->text().toStdString(), "Stop and Quit");
            EXPECT_EQ(box->button(QMessageBox::No)->text().toStdString(), "Keep Serving");
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
            box->button(QMessageBox::No)->click();
        });
        Click(dlg, IDOK);
        EXPECT_TRUE(dlg.IsOpen());
        EXPECT_TRUE(exchange_control::Running()) << "Keep Serving";
        Click(dlg, IDC_START);
        EXPECT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
    });
    CMendleDlg behind;
    bool closedByItself = false;
    bool openAfter = false;
    RunInDialog(behind, [&] {
        StartWaitingServer(behind);
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(WaitUntil(BoxOpen));
            // The window stays usable: Stop ends the work behind the question.
            Click(behind, IDC_START);
            closedByItself = WaitUntil([] { return !BoxOpen(); });
        });
        Click(behind, IDOK);
        openAfter = behind.IsOpen();
        EXPECT_FALSE(exchange_control::Running());
        // Nothing runs any more: Quit ends the window without a question.
        BoxAnswerer boxes;
        Click(behind, IDOK);
        EXPECT_FALSE(behind.IsOpen());
        EXPECT_TRUE(boxes.Texts().empty());
    });
    EXPECT_TRUE(closedByItself);
    EXPECT_TRUE(openAfter) << "a question that went by itself quits nothing";
}

TEST_F(Window, FOneOpensTheAboutBox) {
    CMendleDlg dlg;
    bool opened = false;
    RunInDialog(dlg, [&] {
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* about = dynamic_cast<DialogWindow*>(w);
                if (about == nullptr || !about->isVisible() || about == dlg.Window()) continue;
                opened = about->windowTitle() == QStringLiteral("About Mendle");
                QTest::keyClick(about, Qt::Key_Escape);
            }
        });
        probe.start(5);
        QTest::keyClick(dlg.ControlWidget(IDC_FILE_PATH), Qt::Key_F1);
    });
    EXPECT_TRUE(opened);
}

TEST_F(Window, TheBarAndTheTitleReadThePercentAndAStoppedPassLeavesNoBar) {
    Write(m_file, Pattern(300000, 4));
    for (const bool stop : {false, true}) {
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            // A block size the form refuses makes every pull of the pass show a
            // box, which lets the test look at the window mid-pass.
            BoxAnswerer boxes;
            std::vector<std::string> titles;
            std::vector<std::string> bars;
            boxes.OnBox([&](QMessageBox*) {
                titles.push_back(dlg.Window()->windowTitle().toStdString());
                auto* bar = qobject_cast<QProgressBar*>(dlg.ControlWidget(IDC_PROGRESS));
                bars.push_back(bar->isTextVisible() ? bar->text().toStdString() : "");
                if (stop && titles.size() == 25 && exchange_control::Running()) Click(dlg, IDC_START);
            });
            Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
            Edit(dlg, IDC_BLOCK_SIZE)->setText(QStringLiteral("0"));
            ASSERT_TRUE(ClickAndWait(dlg, IDC_CALC_CRC));
            ASSERT_GE(titles.size(), 25u);
            EXPECT_EQ(titles[0], "Mendle") << "the first pull, before the pass";
            // One step of fifty is 2 %: the title and the bar read the same.
            EXPECT_EQ(titles[1], "2 % \u2013 good.bin \u2013 Mendle");
            EXPECT_EQ(bars[1], "2 %");
            EXPECT_EQ(titles[24], "48 % \u2013 good.bin \u2013 Mendle");
            EXPECT_EQ(bars[24], "48 %");
            if (!stop) {
                EXPECT_EQ(titles.back(), "100 % \u2013 good.bin \u2013 Mendle");
                EXPECT_EQ(dlg.m_progress.GetPos(), 50) << "a whole pass leaves a full bar";
                EXPECT_NE(Text(dlg, IDC_CRC), "");
            } else {
                EXPECT_EQ(Text(dlg, IDC_ACTIVITY), "CRC-32 Stopped");
                EXPECT_EQ(dlg.m_progress.GetPos(), 0) << "a stopped pass leaves no bar part way";
                EXPECT_EQ(Text(dlg, IDC_CRC), "");
            }
            EXPECT_EQ(dlg.Window()->windowTitle().toStdString(), "Mendle") << "the work has ended";
        });
    }
}

TEST(TransferLine, SaysTheBlocksThePercentTheBytesTheRateAndTheTimeLeft) {
    struct Case {
        TransferFigures figures;
        const char* line;
    };
    const Case cases[] = {
        // Before a byte has come: the count alone, as the line always began.
        {{0, 2926, 0, 0, 0}, "Transferred 0 of 2926"},
        {{0, 2926, 0, 47939584, 0}, "Transferred 0 of 2926 \u2013 0 %, 0 bytes of 45.7 MB"},
        // Within the first second: no rate yet.
        {{10, 2926, 163840, 47939584, 0.5}, "Transferred 10 of 2926 \u2013 0 %, 160.0 KB of 45.7 MB"},
        {{1197, 2926, 19611648, 47939584, 6.0},
         "Transferred 1197 of 2926 \u2013 40 %, 18.7 MB of 45.7 MB, 3.1 MB/s, 9 s left"},
        {{100, 300000, 102400, 307200000, 10.0},
         "Transferred 100 of 300000 \u2013 0 %, 100.0 KB of 293.0 MB, 10.0 KB/s, 8 h 19 min left"},
        {{2000, 5000, 2048000, 5120000, 20.0},
         "Transferred 2000 of 5000 \u2013 40 %, 2.0 MB of 4.9 MB, 100.0 KB/s, 30 s left"},
        {{2000, 5000, 2048000, 5120000, 2.0},
         "Transferred 2000 of 5000 \u2013 40 %, 2.0 MB of 4.9 MB, 1000.0 KB/s, 3 s left"},
        {{7, 9, 700, 900, 70.0},
         "Transferred 7 of 9 \u2013 77 %, 700 bytes of 900 bytes, 10 bytes/s, 20 s left"},
        {{3, 9, 3, 9, 2.0}, "Transferred 3 of 9 \u2013 33 %, 3 bytes of 9 bytes, 1 bytes/s, 4 s left"},
        // Done: nothing is left to wait for.
        {{2926, 2926, 47939584, 47939584, 12.0},
         "Transferred 2926 of 2926 \u2013 100 %, 45.7 MB of 45.7 MB, 3.8 MB/s"},
        {{1, 1, int64_t{5} << 30, int64_t{5} << 30, 100.0},
         "Transferred 1 of 1 \u2013 100 %, 5.00 GB of 5.00 GB, 51.2 MB/s"},
    };
    for (const auto& [figures, line] : cases) {
        EXPECT_EQ(FormatTransferLine(figures), line);
    }
    const std::pair<double, const char*> spans[] = {
        {0, "0 s"},          {59.4, "59 s"},       {59.6, "1 min 00 s"},
        {185, "3 min 05 s"}, {7620, "2 h 07 min"}, {-3, "0 s"},
    };
    for (const auto& [seconds, text] : spans) EXPECT_EQ(FormatDuration(seconds), text) << seconds;
}

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

#include "about_dlg.h"
#include "dialog_window.h"
#include "form_test_support.h"
#include "gui_bridge.h"

namespace {

int SpinPos(CMendleDlg& dialog) {
    return static_cast<int>(dialog.m_spinBlockSize.GetPos() & 0xFFFFu);
}

void Arrow(CMendleDlg& dialog, bool up) {
    auto* spin = dynamic_cast<UpDownWidget*>(dialog.ControlWidget(IDC_BLOCK_SPIN));
    QTest::mouseClick(up ? spin->UpButton() : spin->DownButton(), Qt::LeftButton);
}

}  // namespace

TEST(BlockSize, ArrowsAndTypingMoveTogether) {
    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        BoxAnswerer boxes;
        struct Step {
            const char* action;  // "up", "down" or a text to type
            int blockSize;
            int position;
            const char* edit;
            bool reported;
        };
        const Step steps[] = {
            {"up", 17, 18, "17", false},
            {"up", 18, 19, "18", false},
            {"down", 19, 18, "19", false},
            {"down", 18, 17, "18", false},
            {"down", 17, 16, "17", false},
            {"up", 16, 17, "16", false},
            {"100", 100, 101, "100", false},
            {"down", 101, 100, "101", false},
            {"1024", 1024, 1024, "1024", false},
            {"0", 0, 1, "0", true},
            {"1025", 1025, 1024, "1025", true},
            {"7", 7, 8, "7", false},
            {"", 7, 8, "7", true},  // deleting the last digit brings the former value back
        };
        for (const auto& [action, blockSize, position, edit, reported] : steps) {
            boxes.Clear();
            std::string a = action;
            if (a == "up" || a == "down") {
                Arrow(dialog, a == "up");
            } else {
                Retype(dialog, IDC_BLOCK_SIZE, a);
            }
            EXPECT_EQ(dialog.m_nBlockSizeKB, blockSize) << a;
            EXPECT_EQ(SpinPos(dialog), position) << a;
            EXPECT_EQ(Text(dialog, IDC_BLOCK_SIZE), edit) << a;
            EXPECT_EQ(!boxes.Texts().empty(), reported) << a;
        }
        // At the ends the arrows stop: no wrap.
        Retype(dialog, IDC_BLOCK_SIZE, "1023");
        for (int i = 0; i < 4; ++i) Arrow(dialog, true);
        EXPECT_EQ(SpinPos(dialog), 1024);
        EXPECT_EQ(dialog.m_nBlockSizeKB, 1024);
        Retype(dialog, IDC_BLOCK_SIZE, "1");
        for (int i = 0; i < 4; ++i) Arrow(dialog, false);
        EXPECT_EQ(SpinPos(dialog), 1);
        EXPECT_EQ(dialog.m_nBlockSizeKB, 1);
    });
}

TEST(BlockSize, OnlyAPushForAWorkerMovesTheArrows) {
    RunInDialog(g_mainDlg, [&] {
        g_mainDlg.m_nBlockSizeKB = 40;
        g_mainDlg.RefreshForm();
        EXPECT_EQ(Text(g_mainDlg, IDC_BLOCK_SIZE), "40");
        EXPECT_EQ(SpinPos(g_mainDlg), 17) << "the dialog's own push does not run the edit's handler";
        OnWorker([] {
            CMendleDlg* dialog = GetMainDlg();
            gui_bridge::Call([&] {
                dialog->UpdateData(true);
                dialog->m_nBlockSizeKB = 64;
                dialog->UpdateData(false);
            });
        });
        EXPECT_EQ(Text(g_mainDlg, IDC_BLOCK_SIZE), "64");
        EXPECT_EQ(SpinPos(g_mainDlg), 65);
    });
}

TEST(AboutBox, OpensForSystemCommandsSixteenToThirtyOne) {
    const std::pair<unsigned, bool> cases[] = {{16, true}, {31, true}, {32, false}, {SC_CLOSE, false}};
    for (auto [command, opens] : cases) {
        CMendleDlg dialog;
        std::string version;
        std::string caption;
        bool opened = false;
        RunInDialog(dialog, [&] {
            QTimer probe;
            QObject::connect(&probe, &QTimer::timeout, [&] {
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    auto* about = dynamic_cast<DialogWindow*>(w);
                    if (about == nullptr || !about->isVisible() || about == dialog.Window()) continue;
                    opened = true;
                    caption = about->windowTitle().toStdString();
                    for (QLabel* label : about->findChildren<QLabel*>()) {
                        if (label->geometry() == about->MapDialogRect(109, 21, 58, 8)) {
                            version = label->text().toStdString();
                        }
                    }
                    QTest::keyClick(about, Qt::Key_Escape);
                }
            });
            probe.start(5);
            dialog.OnSysCommand(command, 0);
        });
        EXPECT_EQ(opened, opens) << command;
        if (opens) {
            EXPECT_EQ(caption, "About Mendle");
            EXPECT_EQ(version, "1.0006 ");
        }
    }
}

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

#include "about_dlg.h"
#include "dialog_window.h"
#include "form_test_support.h"
#include "gui_bridge.h"
#include "status_texts.h"
#include "version.h"

namespace {

// Only the low 16 bits of GetPos are compared; the positions tested, 1 to 1024, fit there, and
// anything in the higher bits is dropped.
int SpinPos(CMendleDlg& dialog) {
    return static_cast<int>(dialog.m_spinBlockSize.GetPos() & 0xFFFFu);
}

void Arrow(CMendleDlg& dialog, bool up) {
    auto* spin = dynamic_cast<UpDownWidget*>(dialog.ControlWidget(IDC_BLOCK_SPIN));
    QTest::mouseClick(up ? spin->UpButton() : spin->DownButton(), Qt::LeftButton);
}

// No position expected here is negative, so the -1 for a missing interface fails the comparison
// instead of passing as a value.
int AccessibleValue(CMendleDlg& dialog) {
    QAccessibleInterface* spin = QAccessible::queryAccessibleInterface(dialog.ControlWidget(IDC_BLOCK_SPIN));
    return spin != nullptr && spin->valueInterface() != nullptr
               ? spin->valueInterface()->currentValue().toInt()
               : -1;
}

}  // namespace

// The steps share one dialog, so each starts where the one before ended. The first "up" gives 17
// because the form starts at 16; moving a row changes what the next ones must expect.
TEST(BlockSize, ArrowsAndTypingMoveTogether) {
    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        BoxAnswerer boxes;
        struct Step {
            const char* action;  // "up", "down" or a text to type
            // Follows the typed number even outside the range, as with 0 or 1025.
            int blockSize;
            // Held within 1 to 1024, so it parts from blockSize when the typed number lies
            // outside.
            int position;
            const char* edit;
            bool reported;
        };
        // Up raises the size and Down lowers it, one step each; the arrows
        // always stand where the edit does.
        const Step steps[] = {
            {"up", 17, 17, "17", false},
            {"up", 18, 18, "18", false},
            {"down", 17, 17, "17", false},
            {"down", 16, 16, "16", false},
            {"down", 15, 15, "15", false},
            {"up", 16, 16, "16", false},
            {"100", 100, 100, "100", false},
            {"down", 99, 99, "99", false},
            {"1024", 1024, 1024, "1024", false},
            // Typing is never judged on the way: the range is checked at Start.
            {"0", 0, 1, "0", false},
            {"up", 2, 2, "2", false},
            {"1025", 1025, 1024, "1025", false},
            {"down", 1023, 1023, "1023", false},
            {"7", 7, 7, "7", false},
            {"", 7, 7, "", false},  // an emptied field stays empty
            {"up", 8, 8, "8", false},
            {"2000", 2000, 1024, "2000", false},
            {"8", 8, 8, "8", false},
            // The Up and Down keys in the edit step as the arrows do.
            {"key up", 9, 9, "9", false},
            {"key up", 10, 10, "10", false},
            {"key down", 9, 9, "9", false},
        };
        // An arrow steps from the held position, not from the typed number: after "0" the position
        // is 1 and "up" gives 2; after "1025" it is 1024 and "down" gives 1023.
        for (const auto& [action, blockSize, position, edit, reported] : steps) {
            boxes.Clear();
            // As a std::string the action is compared by its characters; == on the bare pointers
            // would compare addresses.
            std::string a = action;
            if (a == "up" || a == "down") {
                Arrow(dialog, a == "up");
            } else if (a == "key up" || a == "key down") {
                QTest::keyClick(Edit(dialog, IDC_BLOCK_SIZE), a == "key up" ? Qt::Key_Up : Qt::Key_Down);
            } else {
                Retype(dialog, IDC_BLOCK_SIZE, a);
            }
            EXPECT_EQ(dialog.m_nBlockSizeKB, blockSize) << a;
            EXPECT_EQ(SpinPos(dialog), position) << a;
            EXPECT_EQ(AccessibleValue(dialog), position) << a << ": what a screen reader hears";
            EXPECT_EQ(Text(dialog, IDC_BLOCK_SIZE), edit) << a;
            EXPECT_EQ(!boxes.Texts().empty(), reported) << a;
        }
        // At the ends the arrows stop: no wrap.
        Retype(dialog, IDC_BLOCK_SIZE, "1023");
        // The first click reaches 1024 and the other three must leave it there.
        for (int i = 0; i < 4; ++i) Arrow(dialog, true);
        EXPECT_EQ(SpinPos(dialog), 1024);
        EXPECT_EQ(dialog.m_nBlockSizeKB, 1024);
        Retype(dialog, IDC_BLOCK_SIZE, "1");
        for (int i = 0; i < 4; ++i) Arrow(dialog, false);
        EXPECT_EQ(SpinPos(dialog), 1);
        EXPECT_EQ(dialog.m_nBlockSizeKB, 1);
    });
}

TEST(BlockSize, AValueOutsideTheRangeIsRefusedAtStartAndStaysAsTyped) {
    const std::pair<const char*, std::string> cases[] = {
        {"2000", kBlockSizePrompt},
        {"0", kBlockSizePrompt},
        {"", kBlockSizePrompt},
        {"12ab", kBlockSizePrompt},
    };
    for (const auto& [typed, message] : cases) {
        CMendleDlg dialog;
        RunInDialog(dialog, [&] {
            BoxAnswerer boxes;
            Click(dialog, IDC_CLIENT);
            Edit(dialog, IDC_FILE_PATH)->setText(QStringLiteral("/nonexistent/file"));
            Retype(dialog, IDC_BLOCK_SIZE, "");
            Retype(dialog, IDC_BLOCK_SIZE, typed);
            EXPECT_TRUE(boxes.Texts().empty()) << typed << ": nothing is said while typing";
            Click(dialog, IDC_START);
            EXPECT_EQ(boxes.Texts(), std::vector<std::string>{message}) << typed;
            EXPECT_EQ(Text(dialog, IDC_BLOCK_SIZE), typed) << typed;
            EXPECT_EQ(Text(dialog, IDC_CONN_STATUS), "Not Connected. Check the BlockSize (KB)") << typed;
            EXPECT_EQ(Text(dialog, IDC_FILE_STATUS), "No File Open") << typed << ": nothing was opened";
            EXPECT_TRUE(dialog.ControlWidget(IDC_BLOCK_SIZE)->isEnabled()) << typed;
        });
    }
}

// Two ways of writing the member to the form are set apart: RefreshForm changes the edit and
// leaves the arrows at 16, while a worker's UpdateData(false) moves both to 64.
TEST(BlockSize, OnlyAPushForAWorkerMovesTheArrows) {
    RunInDialog(g_mainDlg, [&] {
        g_mainDlg.m_nBlockSizeKB = 40;
        g_mainDlg.RefreshForm();
        EXPECT_EQ(Text(g_mainDlg, IDC_BLOCK_SIZE), "40");
        EXPECT_EQ(SpinPos(g_mainDlg), 16) << "the dialog's own push does not run the edit's handler";
        OnWorker([] {
            CMendleDlg* dialog = GetMainDlg();
            gui_bridge::Call([&] {
                // The form is read before the member is set; in the other order the 40 still in
                // the edit would replace the 64.
                dialog->UpdateData(true);
                dialog->m_nBlockSizeKB = 64;
                dialog->UpdateData(false);
            });
        });
        EXPECT_EQ(Text(g_mainDlg, IDC_BLOCK_SIZE), "64");
        EXPECT_EQ(SpinPos(g_mainDlg), 64);
    });
}

TEST(AboutBox, OpensForSystemCommandsSixteenToThirtyOne) {
    const std::pair<unsigned, bool> cases[] = {{16, true}, {31, true}, {32, false}, {SC_CLOSE, false}};
    for (auto [command, opens] : cases) {
        CMendleDlg dialog;
        std::string version;
        bool package = false;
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
                        if (label->text() ==
                            QStringLiteral("Package version " MENDLE_VERSION " (mendle --version)"))
                            package = true;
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
            EXPECT_TRUE(package) << "the package's version beside the protocol's";
        }
    }
}

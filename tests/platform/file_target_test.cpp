// A file reaching a dialog's file edit from the desktop: drops routed through
// the window as a file manager's would be, and the (non-native) file chooser.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "dialog.h"
#include "dialog_window.h"
#include "file_target.h"
#include "file_target_test_support.h"
#include "gui_test_support.h"
#include "widgets.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFile = 10, kOther = 11, kLabel = 12;

// The label is there as a drop target that is no edit at all, and the second edit as one that
// would normally take dropped text for itself.
const DialogTemplate& TargetTemplate() {
    using K = ControlKind;
    static const DialogTemplate t{901,
                                  "Target",
                                  "MS Sans Serif",
                                  8,
                                  0,
                                  0,
                                  200,
                                  100,
                                  WS_CAPTION | WS_SYSMENU,
                                  {
                                      {IDOK, K::DefPushButton, "OK", 140, 80, 50, 14, WS_TABSTOP, nullptr},
                                      {kFile, K::Edit, "", 10, 10, 120, 14, WS_BORDER | WS_TABSTOP, "File"},
                                      {kOther, K::Edit, "", 10, 30, 120, 14, WS_BORDER | WS_TABSTOP, "Other"},
                                      {kLabel, K::Static, "Static", 10, 60, 100, 8, 0, nullptr},
                                  },
                                  {}};
    return t;
}

// Records what the file edit reports while AcceptFilesInto feeds it. The tests compare the text
// seen during the notification with the text left afterwards, and count notifications to catch a
// change that is reported twice or not at all.
class TargetDialog : public CDialog {
public:
    TargetDialog() : CDialog(TargetTemplate()) {}
    CEdit m_editFile;
    int m_fileUpdates = 0;
    std::string m_fileAtUpdate;
    // Read in OnInitDialog, so a test must set it before running the dialog. The other tests leave
    // it at 0.
    int m_chooseButton = 0;  // a button that opens the chooser too

    // The base class goes first, so that the controls are set up before their texts are written.
    // The counter is cleared after those writes, so that only later changes count.
    bool OnInitDialog() override {
        CDialog::OnInitDialog();
        SetDlgItemText(kFile, "typed");
        SetDlgItemText(kOther, "other");
        m_fileUpdates = 0;
        AcceptFilesInto(*this, kFile, m_chooseButton);
        return true;
    }
    // Binds the edit but exchanges no text, so a pull or push cannot disturb what a drop or the
    // chooser has put there.
    void DoDataExchange(CDataExchange* pDX) override { DDX_Control(pDX, kFile, m_editFile); }
    bool OnCommand(int id, int code) override {
        if (id == kFile && code == EN_UPDATE) {
            ++m_fileUpdates;
            // Read back from the control during the notification, which proves that the new text
            // is already in place when the handler hears of it.
            m_fileAtUpdate = GetDlgItemText(kFile);
            return true;
        }
        return CDialog::OnCommand(id, code);
    }
};

// Null for a control that is not an edit, such as the label.
QLineEdit* EditOf(const CDialog& dialog, int id) {
    return qobject_cast<QLineEdit*>(dialog.ControlWidget(id));
}

// Gives each test an empty folder of its own and removes it afterwards.
class FileTarget : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt's own chooser, the same on every desktop and without one.
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        // The process id keeps runs side by side apart. The inner folder has blanks and a
        // non-ASCII letter in its name, so each path made from it also tests quoting and encoding.
        m_dir = fs::temp_directory_path() / ("mendle_target_" + std::to_string(getpid())) / "a folder é";
        fs::create_directories(m_dir);
    }
    // Removes the parent, the folder named after the process, and not just the inner one.
    void TearDown() override { fs::remove_all(m_dir.parent_path()); }

    // The temporary stream closes at the end of its statement, so the file is on disk before its
    // path is returned.
    QString MakeFile(const std::string& name) {
        fs::path path = m_dir / name;
        std::ofstream(path) << "x";
        return QString::fromStdString(path.string());
    }

    fs::path m_dir;
};

}  // namespace

TEST_F(FileTarget, DropsTakeTheFirstLocalFileAsTypedAndRefuseTheRest) {
    // The test creates none of the dropped paths: a drop is judged by its address, not by whether
    // the file is there.
    const QString spaced = QString::fromUtf8("/tmp/a folder é/file name é.bin");
    const auto q = [](const char* text) { return QString::fromUtf8(text); };
    struct Case {
        const char* what;
        int over;
        QList<QUrl> urls;
        // Plain text carried along with the addresses, as file managers often do. An edit left to
        // itself would insert it.
        QString text;
        // What the source of the drag allows. A drop must settle on one of these, and never on a
        // move.
        Qt::DropActions possible;
        QString expected;  // the file edit's text afterwards; empty: refused
    };
    const Case cases[] = {
        {"one file on the edit",
         kFile,
         {QUrl::fromLocalFile(spaced)},
         {},
         Qt::CopyAction | Qt::MoveAction,
         spaced},
        {"several files on a label",
         kLabel,
         {QUrl::fromLocalFile(q("/srv/first.iso")), QUrl::fromLocalFile(q("/srv/second.iso"))},
         {},
         Qt::CopyAction,
         q("/srv/first.iso")},
        {"a file on the other edit",
         kOther,
         {QUrl::fromLocalFile(q("/srv/x"))},
         q("/srv/x"),
         Qt::CopyAction,
         q("/srv/x")},
        {"a file that may only be linked",
         kFile,
         {QUrl::fromLocalFile(q("/srv/l"))},
         {},
         Qt::LinkAction,
         q("/srv/l")},
        {"a web address", kFile, {QUrl(q("https://example.org/file.bin"))}, {}, Qt::CopyAction, {}},
        {"a file on another host", kFile, {QUrl(q("file://server/share/file.bin"))}, {}, Qt::CopyAction, {}},
        {"plain text on the edit", kFile, {}, q("/srv/looks-like-a-path"), Qt::CopyAction, {}},
        {"plain text on the other edit", kOther, {}, q("dropped words"), Qt::CopyAction, {}},
        {"a file that could only be moved",
         kFile,
         {QUrl::fromLocalFile(q("/srv/m"))},
         {},
         Qt::MoveAction,
         {}},
    };
    for (const auto& [what, over, urls, text, possible, expected] : cases) {
        TargetDialog dialog;
        RunInDialog(dialog, [&] {
            // Owned here for the whole drop; DropOn only gets the raw pointer.
            auto mime = Urls(urls, text);
            DropResult result = DropOn(dialog, over, mime.get(), possible);
            const bool taken = !expected.isEmpty();
            // A refused drag has to be turned down on entry already, so that the user sees it
            // before letting go.
            EXPECT_EQ(result.entered, taken) << what;
            EXPECT_EQ(result.dropped, taken) << what;
            EXPECT_EQ(EditOf(dialog, kFile)->text(), taken ? expected : QStringLiteral("typed")) << what;
            EXPECT_EQ(EditOf(dialog, kOther)->text(), QStringLiteral("other")) << what;
            // One drop, one notification. Checked before the undo below, which changes the text
            // again.
            EXPECT_EQ(dialog.m_fileUpdates, taken ? 1 : 0) << what;
            if (taken) {
                EXPECT_EQ(dialog.m_fileAtUpdate, expected.toStdString()) << what;
                // Reporting a move would tell the source that it may delete the original. The
                // first case offers both copy and move, so the choice is a real one there.
                EXPECT_NE(result.action, Qt::MoveAction) << what << ": the file manager keeps its file";
                // Typed, so a user can take it back.
                EditOf(dialog, kFile)->undo();
                EXPECT_EQ(EditOf(dialog, kFile)->text(), QStringLiteral("typed")) << what;
            }
        });
    }
}

TEST_F(FileTarget, NothingIsTakenWhileTheEditIsDisabled) {
    const QString existing = MakeFile("there.txt");
    TargetDialog dialog;
    // Nothing should open here, but a chooser that did would be dismissed and noted instead of
    // holding up the test.
    ChooserAnswerer answerer([](QFileDialog* chooser) { chooser->reject(); });
    RunInDialog(dialog, [&] {
        dialog.m_editFile.EnableWindow(false);
        auto mime = Urls({QUrl::fromLocalFile(existing)});
        DropResult result = DropOn(dialog, kFile, mime.get(), Qt::CopyAction);
        EXPECT_FALSE(result.entered);
        EXPECT_FALSE(result.dropped);
        PressCtrlO(dialog);
        // Folders holds one entry for each chooser that was answered, so empty means that none
        // appeared.
        EXPECT_TRUE(answerer.Folders().empty()) << "no chooser while the edit is disabled";
        EXPECT_EQ(EditOf(dialog, kFile)->text(), QStringLiteral("typed"));
        EXPECT_EQ(dialog.m_fileUpdates, 0);

        // The same drop now succeeds. That shows the refusal came from the disabled state, looked
        // up at the time of the drop and not fixed when the dialog was set up.
        dialog.m_editFile.EnableWindow(true);
        result = DropOn(dialog, kFile, mime.get(), Qt::CopyAction);
        EXPECT_TRUE(result.dropped);
        EXPECT_EQ(EditOf(dialog, kFile)->text(), existing);
    });
}

TEST_F(FileTarget, CtrlOChoosesFromTheNamedFilesFolderAndCancelChangesNothing) {
    const QString named = MakeFile("named é.txt");
    const QString other = MakeFile("other file é.txt");
    const QString folder = QString::fromStdString(m_dir.string());
    TargetDialog dialog;
    RunInDialog(dialog, [&] {
        dialog.SetDlgItemText(kFile, named.toStdString());
        // Clears whatever the line above raised, so that the count covers the chooser alone.
        dialog.m_fileUpdates = 0;
        {
            // The inner block ends this answerer before the second key press, which gets a fresh
            // one with its own list.
            ChooserAnswerer answerer([&](QFileDialog* chooser) { Pick(chooser, other); });
            EditOf(dialog, kFile)->setFocus();
            PressCtrlO(dialog);
            ASSERT_EQ(answerer.Folders().size(), 1u);
            EXPECT_EQ(answerer.Folders()[0], folder);
        }
        EXPECT_EQ(EditOf(dialog, kFile)->text(), other);
        EXPECT_EQ(dialog.m_fileUpdates, 1);
        EXPECT_EQ(dialog.m_fileAtUpdate, other.toStdString());

        // Cancelled, from another control: the edit keeps its text.
        {
            ChooserAnswerer answerer([](QFileDialog* chooser) { chooser->reject(); });
            // With the focus on the button, the shortcut has to work for the whole window and not
            // just inside the edit.
            dialog.ControlWidget(IDOK)->setFocus();
            PressCtrlO(dialog);
            EXPECT_EQ(answerer.Folders().size(), 1u);
        }
        EXPECT_EQ(EditOf(dialog, kFile)->text(), other);
        // Still 1, from the first choice: cancelling must not even rewrite the same text.
        EXPECT_EQ(dialog.m_fileUpdates, 1);
    });
}

TEST_F(FileTarget, TheChooserStartsInTheNamedFilesFolderOrAtHome) {
    const QString folder = QString::fromStdString(m_dir.string());
    // The file itself need not exist, only its folder: "not there yet.bin" still starts in the
    // test folder. An empty edit or a missing folder falls back to the home folder.
    const std::pair<QString, QString> cases[] = {
        {MakeFile("named.txt"), folder},
        {folder + QStringLiteral("/not there yet.bin"), folder},
        {QString(), QDir::homePath()},
        {QStringLiteral("/no/such/folder/file.bin"), QDir::homePath()},
    };
    for (const auto& [named, start] : cases) {
        TargetDialog dialog;
        RunInDialog(dialog, [&] {
            dialog.SetDlgItemText(kFile, named.toStdString());
            ChooserAnswerer answerer([](QFileDialog* chooser) { chooser->reject(); });
            PressCtrlO(dialog);
            ASSERT_EQ(answerer.Folders().size(), 1u) << named.toStdString();
            EXPECT_EQ(answerer.Folders()[0], start) << named.toStdString();
            // Cancelled, so even a name that leads nowhere stays as it was typed.
            EXPECT_EQ(EditOf(dialog, kFile)->text(), named);
        });
    }
}

TEST_F(FileTarget, TheEditsContextMenuOffersTheChooserBesideItsUsualItems) {
    const QString chosen = MakeFile("from the menu é.txt");
    TargetDialog dialog;
    RunInDialog(dialog, [&] {
        QLineEdit* edit = EditOf(dialog, kFile);
        ChooserAnswerer answerer([&](QFileDialog* chooser) { Pick(chooser, chosen); });
        // Sent to the native window and not to the edit, because Qt derives the context menu event
        // from window-level mouse input. The position therefore has to be mapped from the edit to
        // the window.
        QTest::mouseClick(dialog.Window()->windowHandle(), Qt::RightButton, Qt::NoModifier,
                          edit->mapTo(dialog.Window(), edit->rect().center()));
        QMenu* menu = nullptr;
        // The condition also stores the popup it finds, so menu is set once this passes; until one
        // appears it stays null.
        ASSERT_TRUE(
            WaitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
        QAction* choose = nullptr;
        int usual = 0;
        for (QAction* action : menu->actions()) {
            if (action->text() == QStringLiteral("Choose File...")) {
                choose = action;
            } else if (!action->isSeparator()) {
                ++usual;
            }
        }
        ASSERT_NE(choose, nullptr);
        EXPECT_EQ(menu->actions().back(), choose);
        EXPECT_GE(usual, 5) << "undo, cut, copy, paste, select all... stay";
        // Chosen with the keyboard as a user would, so the menu closes by its usual path before
        // the chooser comes.
        menu->setActiveAction(choose);
        QTest::keyClick(menu, Qt::Key_Return);
        // Two separate waits: the chooser opens some time after the key press, and its pick
        // reaches the edit later still.
        EXPECT_TRUE(WaitUntil([&] { return !answerer.Folders().empty(); }));
        EXPECT_TRUE(WaitUntil([&] { return edit->text() == chosen; }));
        EXPECT_EQ(dialog.m_fileUpdates, 1);
    });
}

TEST_F(FileTarget, DoubleClickInTheEditStillSelectsAWord) {
    TargetDialog dialog;
    ChooserAnswerer answerer([](QFileDialog* chooser) { chooser->reject(); });
    RunInDialog(dialog, [&] {
        QLineEdit* edit = EditOf(dialog, kFile);
        dialog.SetDlgItemText(kFile, "alpha beta gamma");
        const QFontMetrics metrics = edit->fontMetrics();
        const int left = metrics.horizontalAdvance(QStringLiteral("alpha "));
        const int right = metrics.horizontalAdvance(QStringLiteral("alpha beta"));
        // The text starts a few pixels in, past the frame and the margin.
        const QPoint inBeta((left + right) / 2 + 4, edit->height() / 2);
        QTest::mouseDClick(edit, Qt::LeftButton, Qt::NoModifier, inBeta);
        EXPECT_EQ(edit->selectedText(), QStringLiteral("beta"));
        QApplication::processEvents();
        EXPECT_TRUE(answerer.Folders().empty());
        EXPECT_EQ(edit->text(), QStringLiteral("alpha beta gamma"));
    });
}

TEST_F(FileTarget, AChooserAskedForAsTheDialogEndsLeavesNothingBehind) {
    const QString chosen = MakeFile("chosen.txt");
    // The button that opens the chooser also ends the dialog: the chooser it
    // asked for comes once the window is on its way out.
    TargetDialog dialog;
    dialog.m_chooseButton = IDOK;
    ChooserAnswerer answerer([&](QFileDialog* chooser) { Pick(chooser, chosen); });
    const intptr_t result = RunInDialog(dialog, [&] {
        QTest::mouseClick(qobject_cast<QPushButton*>(dialog.ControlWidget(IDOK)), Qt::LeftButton);
        EXPECT_FALSE(dialog.IsOpen());
    });
    EXPECT_EQ(result, IDOK);
    // The queued chooser, if it opens at all, goes with its window.
    WaitUntil([] { return false; }, 300);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* chooser = qobject_cast<QFileDialog*>(top);
        EXPECT_TRUE(chooser == nullptr || !chooser->isVisible());
    }
}

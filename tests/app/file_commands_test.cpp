/*
 * Runs the form's Check Stats and Calc CRC-32 commands on real files and compares what the dialog
 * then shows. The fixture gives each test a folder of its own; a test puts files there, builds a
 * dialog, enters the path and clicks inside RunInDialog. A checksum pass goes on after its click,
 * so its results are read after a wait, while a refusal can be read at once. Several tests also
 * check that the global g_file is null afterwards, which means that a command has left no file
 * open behind it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "form_test_support.h"
#include "app_globals.h"
#include "widgets.h"

namespace fs = std::filesystem;

namespace {

// Holds the temporary folder that the tests work in.
class FileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's
        // folders.
        m_dir = fs::temp_directory_path() / ("mendle_files_" + std::to_string(getpid()));
        fs::create_directories(m_dir);
    }
    // GoogleTest calls this after a failed assertion too, so the folder does not outlive its test.
    void TearDown() override { fs::remove_all(m_dir); }

    // Writes the content and returns the full path. A file of the same name is overwritten, so
    // loops can use one name again. The stream is a temporary that closes at the end of its
    // statement, so the bytes are in the file before the path is handed out.
    std::string MakeFile(const std::string& name, const std::string& content) {
        fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    fs::path m_dir;
};

}  // namespace

// Checks the figures for files around the edges of a block, first from the checksum command and
// then from Check Stats, which must agree.
TEST_F(FileCommands, ShowSizesBlockCountsAndChecksums) {
    struct Case {
        std::string content;
        const char* blockSize;
        const char* size;
        const char* segments;
        const char* crc;
    };
    // The block count is the number of whole blocks plus one: 16384 bytes at 16 KB give 1 + 1 = 2,
    // and 1048576 bytes at 1 KB give 1024 + 1 = 1025. An empty file therefore has one block. The
    // data figure fits four bytes a block: 1025 x 4 = 4100 bytes, shown as 4.00 KB. CBF43926 is
    // the well-known CRC-32 check value of "123456789"; a null crc means that the value is not
    // compared.
    const Case cases[] = {
        {"", "16", "File Size is 0 bytes", "1 = 0.00 KB of data", "0"},
        {"123456789", "16", "File Size is 9 bytes", "1 = 0.00 KB of data", "CBF43926"},
        {std::string(16384, 'a'), "16", "File Size is 16.00 KB", "2 = 0.01 KB of data", nullptr},
        {std::string(1048576, 'b'), "1", "File Size is 1024.00 KB", "1025 = 4.00 KB of data", nullptr},
    };
    for (const auto& [content, blockSize, size, segments, crc] : cases) {
        std::string path = MakeFile("f.bin", content);
        CMendleDlg dialog;
        RunInDialog(dialog, [&] {
            Edit(dialog, IDC_FILE_PATH)->setText(QString::fromStdString(path));
            Edit(dialog, IDC_BLOCK_SIZE)->setText(QString::fromLatin1(blockSize));
            // The checksum first: its size stands with the block count, never beside "0".
            ASSERT_TRUE(ClickAndWait(dialog, IDC_CALC_CRC));
            EXPECT_EQ(Text(dialog, IDC_FILE_SIZE), size);
            EXPECT_EQ(Text(dialog, IDC_SEGMENTS), segments);
            if (crc != nullptr) {
                EXPECT_EQ(Text(dialog, IDC_CRC), crc);
            }
            EXPECT_EQ(Text(dialog, IDC_ACTIVITY), "Idle");
            // The pass must have given up its file by the time it counts as finished.
            EXPECT_EQ(g_file, nullptr);
            Click(dialog, IDC_CHECK_STATS);
            EXPECT_EQ(Text(dialog, IDC_FILE_STATUS), "File " + path + " opened Sucessfully");
            EXPECT_EQ(Text(dialog, IDC_FILE_SIZE), size);
            EXPECT_EQ(Text(dialog, IDC_SEGMENTS), segments);
            EXPECT_EQ(g_file, nullptr);
            // Figures belong in the form's fields; a command that succeeds writes nothing to the
            // log.
            EXPECT_TRUE(LogEntries(dialog).empty());
        });
    }
}

// With no name entered, the two commands answer differently, but both must leave the buttons
// usable.
TEST_F(FileCommands, ClearedNameForgetsTheFiguresAndButtonsComeBack) {
    std::string path = MakeFile("f.bin", "123456789");
    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        Edit(dialog, IDC_FILE_PATH)->setText(QString::fromStdString(path));
        Click(dialog, IDC_CHECK_STATS);
        ASSERT_TRUE(ClickAndWait(dialog, IDC_CALC_CRC));
        std::vector<std::string> before;
        // These two lines are not about the file, so they are noted now and must be the same after
        // the click.
        for (int id : {IDC_CONN_STATUS, IDC_ACTIVITY}) before.push_back(Text(dialog, id));
        Edit(dialog, IDC_FILE_PATH)->clear();
        // Disabled by hand so that finding it enabled later proves that the command did it.
        dialog.m_btnStart.EnableWindow(false);
        Click(dialog, IDC_CHECK_STATS);
        EXPECT_EQ(Text(dialog, IDC_FILE_STATUS), "Please Enter a Filename");
        std::vector<std::string> after;
        for (int id : {IDC_CONN_STATUS, IDC_ACTIVITY}) after.push_back(Text(dialog, id));
        EXPECT_EQ(after, before);
        EXPECT_TRUE(dialog.m_btnStart.IsWindowEnabled());

        dialog.m_btnStart.EnableWindow(false);
        ASSERT_TRUE(ClickAndWait(dialog, IDC_CALC_CRC));
        EXPECT_EQ(Text(dialog, IDC_FILE_STATUS), "Cannot Open File") << "an empty name does not open";
        for (int id : {IDC_START, IDC_CALC_CRC, IDC_CHECK_STATS}) {
            EXPECT_TRUE(dialog.ControlWidget(id)->isEnabled()) << id;
        }
    });
}

// Size, block count and checksum must vanish as soon as they no longer belong to the file named in
// the form.
TEST_F(FileCommands, FiguresOfAFileTheFormNoLongerNamesAreNotShown) {
    struct Case {
        const char* name;
        // What makes the figures out of date. It gets the path as well, for the cases that remove
        // the file or build another name from it.
        std::function<void(CMendleDlg&, const std::string&)> then;
        const char* fileStatus;
    };
    // The first three cases change the name and click nothing, so the edit itself has to clear the
    // figures. The last two keep the name and remove the file, which the form can notice only at
    // the next command.
    const Case cases[] = {
        {"the name is typed over",
         [](CMendleDlg& dialog, const std::string&) {
             // The cursor stands at the end after setText, so one Backspace turns f.bin into f.bi.
             QTest::keyClick(Edit(dialog, IDC_FILE_PATH), Qt::Key_Backspace);
         },
         "No File Open"},
        {"another file is dropped in",
         [](CMendleDlg& dialog, const std::string& path) {
             // Sets the name from the program and not by a key, so the figures must go in that
             // case too.
             dialog.SetDlgItemText(IDC_FILE_PATH, path + ".2");
         },
         "No File Open"},
        {"the name is emptied",
         [](CMendleDlg& dialog, const std::string&) { Edit(dialog, IDC_FILE_PATH)->clear(); },
         "No File Open"},
        {"the file is gone at Check Stats",
         [](CMendleDlg& dialog, const std::string& path) {
             fs::remove(path);
             Click(dialog, IDC_CHECK_STATS);
         },
         "Cannot Open File"},
        {"the file is gone at Calc CRC-32",
         [](CMendleDlg& dialog, const std::string& path) {
             fs::remove(path);
             // A failed ASSERT leaves this function alone; the checks after the call still run.
             ASSERT_TRUE(ClickAndWait(dialog, IDC_CALC_CRC));
         },
         "Cannot Open File"},
    };
    for (const auto& [name, then, fileStatus] : cases) {
        // Made again for each case because some cases delete it. 5000 bytes divided by 1024 is
        // 4.88, the size expected below.
        const std::string path = MakeFile("f.bin", std::string(5000, 'x'));
        CMendleDlg dialog;
        RunInDialog(dialog, [&] {
            Edit(dialog, IDC_FILE_PATH)->setText(QString::fromStdString(path));
            Click(dialog, IDC_CHECK_STATS);
            ASSERT_TRUE(ClickAndWait(dialog, IDC_CALC_CRC));
            // The figures must be there first, or finding them gone later would prove nothing.
            ASSERT_EQ(Text(dialog, IDC_FILE_SIZE), "File Size is 4.88 KB") << name;
            ASSERT_EQ(Text(dialog, IDC_SEGMENTS), "1 = 0.00 KB of data") << name;
            ASSERT_NE(Text(dialog, IDC_CRC), "") << name;
            then(dialog, path);
            // Where the size stood: nothing, or why the file cannot be opened.
            const bool gone = std::string(fileStatus) == "Cannot Open File";
            EXPECT_EQ(Text(dialog, IDC_FILE_SIZE), gone ? path + ": No such file or directory" : "") << name;
            EXPECT_EQ(Text(dialog, IDC_SEGMENTS), "0") << name;
            EXPECT_EQ(Text(dialog, IDC_CRC), "") << name;
            // The member behind the field has to be emptied too, or the old checksum could come
            // back from it.
            EXPECT_EQ(dialog.m_strCrc, "") << name;
            // The open result follows the edit: no line names a file it no longer holds.
            EXPECT_EQ(Text(dialog, IDC_FILE_STATUS), fileStatus) << name;
        });
    }
}

// A path of the given length ending in name, in folders under dir (or in
// /tmp itself when dir is too long for it).
std::string PathOfLength(const fs::path& dir, size_t length, const std::string& name) {
    std::string base = dir.string() + "/";
    // The 2 stands for the least that has to fit between base and name: one padding character and
    // a slash.
    if (base.size() + name.size() + 2 > length) base = "/tmp/";
    // Too short even for /tmp: the path returned is longer than asked, and the caller's check of
    // its size reports that. Going on would make the unsigned subtraction below wrap round.
    if (base.size() + name.size() + 2 > length) return base + name;
    // Under /tmp the padding folder is each user's own: another's would refuse the file.
    const char pad = base == "/tmp/" ? static_cast<char>('a' + getuid() % 26) : 'd';
    // With a base of 5 characters and a name of 12, a length of 20 leaves 20 - 5 - 12 - 1 = 2 for
    // the folder's name. The padding is one folder, so it must stay within the limit for a single
    // name.
    const std::string path = base + std::string(length - base.size() - name.size() - 1, pad) + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    return path;
}

// For a short, a middling and a long path, checks that what is painted may be shortened while the
// form's own text, the tooltip and the accessible name still give all of it.
TEST_F(FileCommands, ALongPathIsCutInItsFoldersKeepingTheNameAndTheOutcome) {
    // The remainder keeps the number to five digits and the name to 12 characters, so that it
    // still fits into the shortest path, of 20.
    const std::string name = "img" + std::to_string(getpid() % 100000) + ".iso";
    for (size_t length : {20u, 60u, 200u}) {
        const std::string path = PathOfLength(m_dir, length, name);
        ASSERT_EQ(path.size(), length);
        std::ofstream(path) << "abc";
        CMendleDlg dialog;
        RunInDialog(dialog, [&] {
            BoxAnswerer boxes;
            QLineEdit* edit = Edit(dialog, IDC_FILE_PATH);
            edit->setText(QString::fromStdString(path));
            // The edit shows the whole path as its tooltip when it cannot show it
            // all, and what it is for otherwise.
            const bool editCut = edit->fontMetrics().horizontalAdvance(edit->text()) > edit->width() - 8;
            EXPECT_EQ(edit->toolTip().toStdString(),
                      editCut ? path : edit->accessibleDescription().toStdString())
                << length;
            Click(dialog, IDC_CHECK_STATS);
            const std::string whole = "File " + path + " opened Sucessfully";
            auto* line = dynamic_cast<StaticTextWidget*>(dialog.ControlWidget(IDC_FILE_STATUS));
            // The cast gives null for another kind of widget, and line is used from here on.
            ASSERT_NE(line, nullptr);
            const QString shown = line->text();
            const bool cut = line->IsElided();
            EXPECT_TRUE(shown.startsWith(QStringLiteral("File "))) << shown.toStdString();
            EXPECT_TRUE(shown.endsWith(QString::fromStdString("/" + name + " opened Sucessfully")))
                << length << ": the name and the outcome stay: " << shown.toStdString();
            // Whether a text is cut depends on the font, so the test asks the widget and then
            // requires the ellipsis exactly when it says so.
            EXPECT_EQ(cut, shown.contains(QChar(0x2026))) << shown.toStdString();
            if (cut) {
                EXPECT_TRUE(shown.contains(QStringLiteral("\u2026/"))) << "cut in the folders";
            }
            // Measured in the widget's own font, because the number of characters does not tell
            // the width.
            EXPECT_LE(line->fontMetrics().horizontalAdvance(shown), line->contentsRect().width());
            EXPECT_EQ(line->toolTip().toStdString(), cut ? whole : "") << length;
            // A screen reader gets the whole text whether or not it was cut.
            EXPECT_EQ(line->accessibleName().toStdString(), whole);
            EXPECT_EQ(Text(dialog, IDC_FILE_STATUS), whole) << "the form's own text is whole";
            // Copies the controls into the members, which must receive the whole text and not the
            // shortened one.
            dialog.UpdateData(true);
            EXPECT_EQ(dialog.m_strFileStatus, whole);

            // Gone: the reason keeps the name and what happened to it.
            fs::remove(path);
            Click(dialog, IDC_CHECK_STATS);
            auto* reason = dynamic_cast<StaticTextWidget*>(dialog.ControlWidget(IDC_FILE_SIZE));
            ASSERT_NE(reason, nullptr);
            EXPECT_EQ(Text(dialog, IDC_FILE_SIZE), path + ": No such file or directory");
            EXPECT_TRUE(reason->text().contains(QString::fromStdString("/" + name + ": No such file")))
                << length << ": " << reason->text().toStdString();
            EXPECT_LE(reason->fontMetrics().horizontalAdvance(reason->text()),
                      reason->contentsRect().width());
        });
    }

    // A text that fits is shown as it is, with no tooltip.
    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        Edit(dialog, IDC_FILE_PATH)->clear();
        Click(dialog, IDC_CHECK_STATS);
        auto* line = dynamic_cast<StaticTextWidget*>(dialog.ControlWidget(IDC_FILE_STATUS));
        EXPECT_EQ(line->text().toStdString(), "Please Enter a Filename");
        EXPECT_TRUE(line->toolTip().isEmpty());
        EXPECT_EQ(line->accessibleName().toStdString(), "Please Enter a Filename");
    });
}

// Paths that exist but are no regular file are refused like missing ones, and the reason appears
// in place of the size.
TEST_F(FileCommands, RefuseWhatCannotBeOpened) {
    struct Case {
        std::string path;
        const char* status;
        std::string reason;  // shown where the size stood
    };
    const std::string fifo = (m_dir / "fifo").string();
    // If the FIFO were not made, its case would test a missing file instead.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {m_dir.string(), "Cannot Open File", m_dir.string() + ": Is a directory"},
        {(m_dir / "missing").string(), "Cannot Open File",
         (m_dir / "missing").string() + ": No such file or directory"},
        {fifo, "Cannot Open File", fifo + ": not a regular file"},
        {"/dev/null", "Cannot Open File", "/dev/null: not a regular file"},
    };
    // An open that waited (for a FIFO's writer) would hold the dialog's thread: the alarm ends the test.
    alarm(60);
    for (const auto& [path, status, reason] : cases) {
        CMendleDlg dialog;
        RunInDialog(dialog, [&] {
            Edit(dialog, IDC_FILE_PATH)->setText(QString::fromStdString(path));
            // Both commands run in one dialog, so the second also shows that a refusal leaves the
            // form ready for another try.
            for (int command : {IDC_CHECK_STATS, IDC_CALC_CRC}) {
                Click(dialog, command);
                EXPECT_EQ(Text(dialog, IDC_FILE_STATUS), status) << path;
                EXPECT_EQ(Text(dialog, IDC_FILE_SIZE), reason) << path;
                EXPECT_EQ(Text(dialog, IDC_SEGMENTS), "0") << path;
                EXPECT_EQ(Text(dialog, IDC_CRC), "") << path;
                EXPECT_TRUE(dialog.ControlWidget(IDC_START)->isEnabled());
                EXPECT_EQ(g_file, nullptr);
            }
        });
    }
    // Cancels the alarm, which would otherwise end the program during a later test.
    alarm(0);
}

// A block size of 0 reaches the member although the form objects to it, so the block count must be
// guarded where it is worked out.
TEST_F(FileCommands, BlockSizeZeroLeftByAFailedPullGivesNoDivision) {
    std::string path = MakeFile("f.bin", "abc");
    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        // Stands before the click that raises a message box, so that the box's text is there for
        // the last check.
        BoxAnswerer boxes;
        Edit(dialog, IDC_FILE_PATH)->setText(QString::fromStdString(path));
        Retype(dialog, IDC_BLOCK_SIZE, "0");
        Click(dialog, IDC_CHECK_STATS);
        EXPECT_EQ(dialog.m_nBlockSizeKB, 0);
        EXPECT_EQ(Text(dialog, IDC_SEGMENTS), "Block size must be 1 to 1024 KB");
        // The size does not depend on the block size, so it is still shown.
        EXPECT_EQ(Text(dialog, IDC_FILE_SIZE), "File Size is 3 bytes");
        EXPECT_FALSE(boxes.Texts().empty());
    });
}

// Covers a file that shrinks while it is being read: the pass has to end by itself, say so in the
// log and release everything.
TEST_F(FileCommands, FileThatEndsBeforeItsSizeEndsThePassWithALogLine) {
    // Measured at a terabyte (sparse) and cut to 4 KB as soon as the pass is
    // under way: the pass cannot have read the terabyte by then, so it finds
    // the file ending before its size.
    const std::string path = MakeFile("shrinks.bin", "");
    // 1 << 40 is 1,099,511,627,776 bytes. Nothing is written, so the file takes up hardly any
    // space, but the file system has to allow that size.
    fs::resize_file(path, uintmax_t{1} << 40);
    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        Edit(dialog, IDC_FILE_PATH)->setText(QString::fromStdString(path));
        // A plain click, without a wait, because the file must be cut while the pass is running.
        Click(dialog, IDC_CALC_CRC);
        fs::resize_file(path, 4096);
        ASSERT_TRUE(WaitUntil([] { return !exchange_control::Running(); }, 60000));
        // Exactly one entry is expected, and the newline at its start is part of it.
        EXPECT_EQ(LogEntries(dialog), std::vector<std::string>{"\nnot at right position!!"});
        // The field is filled even though the file ended early; the value is not compared, as it
        // depends on how much was read.
        EXPECT_NE(Text(dialog, IDC_CRC), "");
        for (int id : {IDC_START, IDC_CALC_CRC, IDC_CHECK_STATS}) {
            EXPECT_TRUE(dialog.ControlWidget(id)->isEnabled()) << id;
        }
        EXPECT_EQ(g_file, nullptr);
    });
}

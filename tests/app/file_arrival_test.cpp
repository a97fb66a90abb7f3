// A file reaching the main form from the desktop, by drop and by the chooser,
// and what "Check Stats" then makes of it.
#include <QFileDialog>
#include <QLineEdit>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "file_target_test_support.h"
#include "form_test_support.h"

namespace fs = std::filesystem;

namespace {

// The folder and file names hold spaces and a non-ASCII letter, so a path that is wrongly escaped
// or converted between URL, QString and std::string fails the comparisons. The process id keeps
// parallel runs apart.
class FileArrival : public ::testing::Test {
protected:
    void SetUp() override {
        // The chooser has to be a Qt widget for the tests to reach it as a QFileDialog and answer
        // it; a native one is drawn by the platform.
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        m_dir = fs::temp_directory_path() / ("mendle_arrival_" + std::to_string(getpid())) / "two words é";
        fs::create_directories(m_dir);
        m_path = (m_dir / "a file é.bin").string();
        std::ofstream(m_path, std::ios::binary) << "123456789";
    }
    // m_dir is the inner folder, so its parent is removed to take both levels away.
    void TearDown() override { fs::remove_all(m_dir.parent_path()); }

    fs::path m_dir;
    std::string m_path;
};

}  // namespace

TEST_F(FileArrival, ADroppedOrChosenFileIsTheOneCheckStatsOpens) {
    enum class Way { DropOnTheServerRadio, DropOnThePortEdit, CtrlO, TheButton };
    // Each way gets a new dialog, so a path left by the way before cannot make the next one pass.
    for (Way way : {Way::DropOnTheServerRadio, Way::DropOnThePortEdit, Way::CtrlO, Way::TheButton}) {
        const QString path = QString::fromStdString(m_path);
        CMendleDlg dialog;
        RunInDialog(dialog, [&] {
            if (way == Way::CtrlO) {
                ChooserAnswerer answerer([&](QFileDialog* chooser) { Pick(chooser, path); });
                PressCtrlO(dialog);
                EXPECT_EQ(answerer.Folders().size(), 1u);
            } else if (way == Way::TheButton) {
                ChooserAnswerer answerer([&](QFileDialog* chooser) { Pick(chooser, path); });
                Click(dialog, IDC_CHOOSE_FILE);
                // The count is waited for here, since the click may return before the chooser has
                // been answered; after PressCtrlO it is checked at once.
                EXPECT_TRUE(WaitUntil([&] { return answerer.Folders().size() == 1u; }));
            } else {
                // A file manager offers the path as text too; the port edit must not take it.
                auto mime = Urls({QUrl::fromLocalFile(path)}, path);
                int over = way == Way::DropOnThePortEdit ? IDC_PORT : IDC_SERVER;
                EXPECT_TRUE(DropOn(dialog, over, mime.get(), Qt::CopyAction | Qt::MoveAction).dropped);
            }
            EXPECT_EQ(Text(dialog, IDC_FILE_PATH), m_path) << static_cast<int>(way);
            // The port still reads 5198, so the path offered as text was not inserted into it.
            EXPECT_EQ(Text(dialog, IDC_PORT), "5198");
            Click(dialog, IDC_CHECK_STATS);
            EXPECT_EQ(dialog.m_strFilePath, m_path);
            EXPECT_EQ(Text(dialog, IDC_FILE_STATUS), "File " + m_path + " opened Sucessfully");
            EXPECT_EQ(Text(dialog, IDC_FILE_SIZE), "File Size is 9 bytes");
            EXPECT_EQ(Text(dialog, IDC_SEGMENTS), "1 = 0.00 KB of data");
        });
    }
}

// Plain text without a URL is refused even by the edit that holds the path, and Check Stats then
// finds no name to pull into m_strFilePath.
TEST_F(FileArrival, TextDroppedOnTheFileEditIsRefused) {
    CMendleDlg dialog;
    RunInDialog(dialog, [&] {
        auto mime = Urls({}, QString::fromStdString(m_path));
        EXPECT_FALSE(DropOn(dialog, IDC_FILE_PATH, mime.get(), Qt::CopyAction).dropped);
        EXPECT_EQ(Text(dialog, IDC_FILE_PATH), "");
        Click(dialog, IDC_CHECK_STATS);
        EXPECT_EQ(dialog.m_strFilePath, "");
    });
}

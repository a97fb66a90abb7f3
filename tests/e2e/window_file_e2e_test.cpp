// "mendle FILE", as the desktop's "Open With" starts it: the window opens on
// the offscreen platform with FILE in the file edit and the rest as always.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class WindowFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("mendle_window_file_" + std::to_string(getpid()));
        fs::create_directories(m_dir / "a folder é");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The window's opening texts as the probe printed them, one "label=text" a line.
    std::string Open(const std::vector<std::string>& args, const std::string& name) {
        std::vector<std::string> all{"QT_QPA_PLATFORM=offscreen", WINDOW_FILE_PROBE};
        all.insert(all.end(), args.begin(), args.end());
        Process probe = Spawn("/usr/bin/env", all, m_dir.string(), name);
        EXPECT_TRUE(WaitFor(probe, 60s)) << probe.Err();
        EXPECT_EQ(probe.status, 0) << probe.Err();
        return probe.Out();
    }

    fs::path m_dir;
};

const char kRestOfTheForm[] =
    "address=localhost\n"
    "port=5198\n"
    "blockSize=16\n"
    "fileStatus=No File Open\n"
    "connStatus=Select Server or Client mode\n"
    "segments=0\n"
    "activity=Idle\n";

}  // namespace

TEST_F(WindowFile, TheNamedFileIsInTheFileEditWholeAndTheRestAsAlways) {
    const std::string existing = (m_dir / "a folder é" / "damaged copy é.bin").string();
    std::ofstream(existing, std::ios::binary) << "123456789";
    struct Case {
        std::vector<std::string> args;
        std::string file;
        std::string afterCheckStats;
    };
    const Case cases[] = {
        {{existing}, existing, "File " + existing + " opened Sucessfully"},
        {{"a folder é/damaged copy é.bin"},
         "a folder é/damaged copy é.bin",
         "File a folder é/damaged copy é.bin opened Sucessfully"},
        {{"not here é.bin"}, "not here é.bin", "Cannot Open File"},
        // The empty edit only hints at a name: none is opened.
        {{}, "", "Please Enter a Filename"},
    };
    int run = 0;
    for (const auto& [args, file, afterCheckStats] : cases) {
        std::string out = Open(args, "probe" + std::to_string(run++));
        EXPECT_EQ(out, "file=" + file + "\n" + kRestOfTheForm + "afterCheckStats=" + afterCheckStats + "\n");
    }
}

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

    // The window's opening texts as the probe printed them, one "label=text" a
    // line. Each run keeps its settings in a folder of the test's, a run of
    // the same config the folder of the run before.
    std::string Open(const std::vector<std::string>& args, const std::string& name,
                     const std::string& config = {}, std::string* err = nullptr) {
        std::vector<std::string> all{
            "QT_QPA_PLATFORM=offscreen",
            "XDG_CONFIG_HOME=" + ConfigFolder(config.empty() ? name : config).string(), WINDOW_FILE_PROBE};
        all.insert(all.end(), args.begin(), args.end());
        Process probe = Spawn("/usr/bin/env", all, m_dir.string(), name);
        EXPECT_TRUE(WaitFor(probe, 60s)) << probe.Err();
        EXPECT_EQ(probe.status, 0) << probe.Err();
        if (err != nullptr) *err = probe.Err();
        return probe.Out();
    }

    fs::path ConfigFolder(const std::string& config) const { return m_dir / ("config " + config); }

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

TEST_F(WindowFile, TheWindowOpensAsTheLastRunLeftItAndWithTheDefaultsWhereTheStoreIsBad) {
    const std::string existing = (m_dir / "a folder é" / "damaged copy é.bin").string();
    std::ofstream(existing, std::ios::binary) << "123456789";
    const auto store = [&](const std::string& config, const std::string& text) {
        fs::create_directories(ConfigFolder(config) / "mendle");
        std::ofstream(ConfigFolder(config) / "mendle" / "mendle.conf", std::ios::binary) << text;
    };
    const std::string defaults =
        "file=\n" + std::string(kRestOfTheForm) + "afterCheckStats=Please Enter a Filename\n";

    // A run names a file and chooses nothing else; the next one opens on that file.
    EXPECT_EQ(Open({existing}, "first", "left"), "file=" + existing + "\n" + kRestOfTheForm +
                                                     "afterCheckStats=File " + existing +
                                                     " opened Sucessfully\n");
    EXPECT_EQ(Open({}, "second", "left"), "file=" + existing + "\n" + kRestOfTheForm +
                                              "afterCheckStats=File " + existing + " opened Sucessfully\n");

    // Every value stored, the mode with them.
    store("stored",
          "[Window]\nmode=client\nfile=" + existing + "\naddress=10.0.0.7\nport=7000\nblockSizeKB=4\n");
    EXPECT_EQ(Open({}, "stored"), "file=" + existing +
                                      "\naddress=10.0.0.7\nport=7000\nblockSize=4\nfileStatus=No File Open\n"
                                      "connStatus=Not Connected. Enter an Address to a Server\nsegments=0\n"
                                      "activity=Idle\nafterCheckStats=File " +
                                      existing + " opened Sucessfully\n");

    // Values the form could not start with, and a store that is no settings file at all.
    static const char kGarbage[] = "\0\xff[[[=\n\x01\x02";
    const std::pair<const char*, std::string> bad[] = {
        {"out of range", "[Window]\nmode=client2\nport=0\nblockSizeKB=1025\naddress=\n"},
        {"not numbers", "[Window]\nmode=1\nport=5198x\nblockSizeKB= 16\nfile=a\\x1b[2Jb\n"},
        {"lists", "[Window]\nmode=server, client\nport=1, 2\naddress=a, b\n"},
        {"too large", "[Window]\nport=99999999999999999999\nblockSizeKB=-16\n"},
        {"garbage", std::string(kGarbage, sizeof kGarbage - 1)},
    };
    for (const auto& [name, text] : bad) {
        store(name, text);
        EXPECT_EQ(Open({}, name), defaults) << name;
    }
}

TEST_F(WindowFile, ASettingsStoreThatCannotBeWrittenIsSaidAndBreaksNothing) {
    // The settings folder is a file: nothing can be made inside it.
    std::ofstream(ConfigFolder("a file")) << "not a folder";
    std::string err;
    EXPECT_EQ(Open({}, "probe", "a file", &err),
              "file=\n" + std::string(kRestOfTheForm) + "afterCheckStats=Please Enter a Filename\n");
    EXPECT_NE(err.find("mendle.conf: cannot be written"), std::string::npos) << err;
}

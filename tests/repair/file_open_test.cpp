/*
 * Checks the arithmetic of block sizes, the measuring of files by 64-bit sizes, and what the opens
 * do with paths that are not regular files. The files are made in a temporary folder named after
 * the process and removed at the end of each test. The refusals run in forked children under an
 * alarm, so that an open that blocks fails one case instead of hanging the whole run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "failure_reason.h"
#include "block_size.h"
#include "file_open.h"
#include "good_copy.h"

// The argument is in KB and the product is kept to 32 bits: 2097152 * 1024 is 2^31, one more than
// an int32_t holds, and comes out as INT32_MIN. Zero and negative sizes pass through the same
// product without an error.
TEST(FileOpen, BlockBytesWrapAsThirtyTwoBitArithmetic) {
    EXPECT_EQ(BlockBytesOf(16), 16384);
    EXPECT_EQ(BlockBytesOf(0), 0);
    EXPECT_EQ(BlockBytesOf(-5), -5120);
    EXPECT_EQ(BlockBytesOf(2097152), INT32_MIN);
}

TEST(FileOpen, MeasuringTakesEverySizeAndOpeningRefusesNonFiles) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("mendle_measure_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The sizes stand on both sides of 2^31, where a 32-bit offset would overflow. ftruncate sets
    // the length without writing data, so even the file of 5000000000 bytes costs next to nothing
    // where sparse files are supported.
    for (const off_t size : {off_t{0}, off_t{2147483647}, off_t{2147483648LL}, off_t{5000000000LL}}) {
        fs::path path = dir / "sparse.bin";
        FILE* created = std::fopen(path.c_str(), "wb");
        ASSERT_NE(created, nullptr);
        ASSERT_EQ(ftruncate(fileno(created), size), 0);
        std::fclose(created);
        FILE* file = OpenRegularFile(path.string(), "rb");
        ASSERT_NE(file, nullptr);
        auto measured = MeasureFile(file);
        ASSERT_TRUE(measured.has_value()) << size;
        EXPECT_EQ(*measured, size);
        std::fclose(file);
    }
    EXPECT_EQ(OpenRegularFile(dir.string(), "rb"), nullptr) << "a directory is not a file to read";
    EXPECT_EQ(OpenRegularFile((dir / "missing").string(), "rb"), nullptr);
    fs::remove_all(dir);
}

TEST(FileOpen, EveryOpenRefusesAFifoAFolderAndADeviceAtOnceWithItsReason) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("mendle_nonfile_" + std::to_string(getpid()));
    fs::create_directories(dir / "folder");
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = (dir / "folder").string();
    const std::string regular = (dir / "regular.bin").string();
    std::fclose(std::fopen(regular.c_str(), "wb"));

    // Each open returns whether it gave a file; the failure reason tells the rest.
    const struct {
        const char* name;
        std::function<bool(const std::string&)> open;
    } openers[] = {
        {"OpenRegularFile rb",
         [](const std::string& path) {
             FILE* file = OpenRegularFile(path, "rb");
             if (file == nullptr) return false;
             // A regular file reads as always: the descriptor waits again.
             const bool blocking = (fcntl(fileno(file), F_GETFL) & O_NONBLOCK) == 0;
             std::fclose(file);
             return blocking;
         }},
        {"OpenRegularFile rb+",
         [](const std::string& path) {
             FILE* file = OpenRegularFile(path, "rb+");
             if (file != nullptr) std::fclose(file);
             return file != nullptr;
         }},
        {"GoodCopy::Open", [](const std::string& path) { return GoodCopy::Open(path) != nullptr; }},
    };
    const struct {
        std::string path;
        std::string reason;  // empty: the file opens
    } files[] = {
        {fifo, fifo + ": not a regular file"},
        {folder, folder + ": Is a directory"},
        {"/dev/null", "/dev/null: not a regular file"},
        {regular, ""},
    };
    for (const auto& [name, open] : openers) {
        for (const auto& [path, reason] : files) {
            SCOPED_TRACE(std::string(name) + " " + path);
            // In a child, so that an open that waits (for a FIFO's writer) is ended by the alarm.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                alarm(20);
                // The child inherits the parent's memory, so an older reason could come along with
                // it; the row that opens expects an empty one.
                ClearFailureReason();
                const bool opened = open(path);
                // _exit leaves without the exit handlers and stream flushes that the child has
                // copied from the test process. Status 0 needs both the expected outcome of the
                // open and the exact reason.
                _exit(opened == reason.empty() && FailureReason() == reason ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // An open that hangs dies of SIGALRM after 20 seconds and is reported apart from one
            // that came back with a wrong answer, which exits with 1.
            EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the open waited";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "expected: " << reason;
        }
    }
    fs::remove_all(dir);
}

/*
 * Drives the tool's whole dialogue, from the prompt to the closing message, through string streams
 * and checks exit status, text and file bytes. RunDialogue fixes the seed and by default opens
 * real files, which the tests make in a fresh TempDir. Failures that are hard to provoke on a real
 * file come from FaultyFile, handed in through the opener argument. Where positions depend on the
 * seed, the printed errors are parsed and compared with what changed in the file.
 */
#include "dialogue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "printed_errors.h"
#include "temp_files.h"

namespace {

struct RunResult {
    int status;
    std::string output;
};

// The seed source returns a constant, so a run can be repeated exactly. Passing another opener
// replaces the file system without touching the rest of the dialogue.
RunResult RunDialogue(int32_t count, const std::string& input, uint32_t seed = 1,
                      const PatchFileOpener& open = OpenStdioPatchFile) {
    std::istringstream in(input);
    std::ostringstream out;
    const int status = RunErrInsert(
        count, in, out, [seed] { return seed; }, open);
    return {status, out.str()};
}

int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    // The search resumes one character after each match, so overlapping matches would count too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A missing argument means 1, while an argument without leading digits, even an empty one, means
// 0. Parsing stops at the first character that does not fit, so "0x10" gives 0, and values beyond
// 32 bits are clamped to the nearest limit.
TEST(ParseErrorCount, ReadsFirstArgumentAsAtoiDoes) {
    struct Case {
        std::vector<const char*> args;  // after the program name
        int32_t count;
    };
    const Case cases[] = {
        {{}, 1},
        {{"5"}, 5},
        {{"0"}, 0},
        {{"-3"}, -3},
        {{"abc"}, 0},
        {{""}, 0},
        {{"  42xyz"}, 42},
        {{"+7"}, 7},
        {{"0x10"}, 0},
        {{"7", "9"}, 7},
        {{"99999999999"}, std::numeric_limits<int32_t>::max()},
        {{"-99999999999"}, std::numeric_limits<int32_t>::min()},
    };
    for (const auto& [args, count] : cases) {
        // The vector has no null pointer at its end, so the parser has to rely on the count it is
        // given.
        std::vector<const char*> argv{"errinsert"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(ParseErrorCount(static_cast<int>(argv.size()), argv.data()), count)
            << (args.empty() ? "(none)" : args[0]);
    }
}

TEST(RunErrInsert, CountsBelowOneChangeNothing) {
    for (const char* arg : {"0", "-3", "abc"}) {
        TempDir dir;
        const std::vector<uint8_t> original = Pattern(500);
        const std::string path = dir.Write("target.bin", original);
        const char* argv[] = {"errinsert", arg};
        const int32_t count = ParseErrorCount(2, argv);

        const RunResult result = RunDialogue(count, path + "\n");
        EXPECT_EQ(result.status, 0) << arg;
        // A negative count is echoed as it was parsed, while "abc" has already become 0.
        const std::string shown = arg[0] == '-' ? "-3" : "0";
        EXPECT_EQ(result.output, "\nEnter file name: \nInserted " + shown + " errors\n") << arg;
        EXPECT_EQ(ReadBytes(path), original) << arg;
    }
}

// A new value is drawn until it differs from the old byte, so a single error must change one byte,
// never none.
TEST(RunErrInsert, NoArgumentChangesExactlyOneByte) {
    const char* argv[] = {"errinsert"};
    const int32_t count = ParseErrorCount(1, argv);
    for (const uint32_t seed : {1u, 2u, 77u, 1234567u, 1700000000u}) {
        TempDir dir;
        const std::vector<uint8_t> original = Pattern(5000);
        const std::string path = dir.Write("target.bin", original);

        const RunResult result = RunDialogue(count, path + "\n", seed);
        EXPECT_EQ(result.status, 0) << "seed " << seed;
        const std::vector<PrintedError> printed = ParsePrintedErrors(result.output);
        // Stops here on a mismatch, because printed[0] is read below.
        ASSERT_EQ(printed.size(), 1u) << result.output;

        const std::vector<uint8_t> after = ReadBytes(path);
        ASSERT_EQ(after.size(), original.size());
        std::vector<size_t> changed;
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != original[i]) changed.push_back(i);
        ASSERT_EQ(changed.size(), 1u) << "seed " << seed;
        EXPECT_EQ(changed[0], printed[0].position);
        EXPECT_EQ(after[changed[0]], printed[0].value);
    }
}

// With size 1 every remainder by the size is 0, so no fraction is drawn and each error lands on
// position 0. Thirty errors in a row then test that a value differs from the byte just written,
// not merely from the initial one.
TEST(RunErrInsert, OneByteFileChangesPositionZeroEachTime) {
    struct Case {
        uint32_t seed;
        uint8_t initial;
    };
    // Seed 1 draws 41, 18467, 6334: the first candidate, 6334 % 256, is 190, the byte itself.
    for (const auto& [seed, initial] : {Case{1, 190}, Case{4242, 0x41}, Case{0xFFFFFFFFu, 0x00}}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir dir;
        const std::string path = dir.Write("one.bin", {initial});
        const RunResult result = RunDialogue(30, path + "\n", seed);
        EXPECT_EQ(result.status, 0);
        const std::vector<PrintedError> printed = ParsePrintedErrors(result.output);
        ASSERT_EQ(printed.size(), 30u);
        // Follows the byte through the printed errors; the file must end up holding the last
        // value.
        int current = initial;
        for (const auto& [position, value] : printed) {
            EXPECT_EQ(position, 0u);
            EXPECT_NE(value, current);
            EXPECT_LT(value, 256);
            current = value;
        }
        EXPECT_EQ(ReadBytes(path), std::vector<uint8_t>{static_cast<uint8_t>(current)});
    }
}

// Output that records what had been flushed when the input was first asked for.
class RecordingOutput final : public std::stringbuf {
public:
    // Stays empty until the first flush, so text that is only buffered does not show up here.
    std::string m_flushed;

protected:
    // Reached when the stream is flushed. It copies all text written so far, not just what is new
    // since the last flush.
    int sync() override {
        m_flushed = str();
        return 0;
    }
};

// An input buffer that notes what the output had flushed before it hands over its first character.
// It keeps a reference to the output buffer, which must therefore outlive it.
class WatchingInput final : public std::streambuf {
public:
    WatchingInput(std::string text, const RecordingOutput& output)
        : m_text(std::move(text)), m_output(output) {}
    std::string m_seenAtFirstRead;
    bool m_read = false;

protected:
    int_type underflow() override {
        // There is no get area at first, so the first read has to come through here. Later calls
        // mean the text is used up, and they report end of input.
        if (!m_read) {
            m_read = true;
            m_seenAtFirstRead = m_output.m_flushed;
            setg(m_text.data(), m_text.data(), m_text.data() + m_text.size());
        }
        return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

private:
    std::string m_text;
    const RecordingOutput& m_output;
};

// A tool that wrote the prompt without flushing would leave the recorded text empty, and a user at
// a terminal could be asked for a name without seeing the question. The named file does not exist,
// so the run ends with status 1 after the read.
TEST(RunErrInsert, PromptIsFlushedBeforeTheNameIsRead) {
    RecordingOutput outBuf;
    WatchingInput inBuf("missing-file\n", outBuf);
    std::ostream out(&outBuf);
    std::istream in(&inBuf);
    EXPECT_EQ(RunErrInsert(1, in, out, [] { return 1u; }), 1);
    ASSERT_TRUE(inBuf.m_read);
    EXPECT_EQ(inBuf.m_seenAtFirstRead, "\nEnter file name: ");
}

// ftruncate sets the length without writing data, so files of 2 GiB cost almost no disk space. A
// failed ASSERT leaves only this helper, not the test that called it.
void MakeSparse(const std::string& path, off_t size) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// Each row creates its own object in a fresh folder and gives the exact text after the prompt. The
// size limit is tested on both sides: 2^31 - 1 bytes is accepted and 2^31 is refused. An empty
// file is an error only when there is something to insert.
TEST(RunErrInsert, BadInputIsRefusedAndChangesNothing) {
    const std::string kCannotOpen = "\nCannot open file..Quitting!\n";
    int pipeWriter = -1;  // held open so that opening the pipe can never wait for a partner
    struct Case {
        const char* what;
        std::function<std::string(const TempDir&)> input;  // makes what the input names
        int32_t count;
        std::string tail;  // after the prompt
        int status;
    };
    const Case cases[] = {
        {"end of input before a name", [](const TempDir&) { return std::string(); }, 1,
         "\nNo file name given..Quitting!\n", 1},
        {"only white space", [](const TempDir&) { return std::string(" \n\t "); }, 1,
         "\nNo file name given..Quitting!\n", 1},
        {"missing file", [](const TempDir& d) { return (d.Path() / "missing").string(); }, 1, kCannotOpen, 1},
        {"directory", [](const TempDir& d) { return d.Path().string(); }, 1, kCannotOpen, 1},
        {"character device", [](const TempDir&) { return std::string("/dev/null"); }, 1, kCannotOpen, 1},
        {"named pipe",
         [&pipeWriter](const TempDir& d) {
             const std::string path = (d.Path() / "pipe").string();
             EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
             // Opening for both reading and writing makes this descriptor its own partner, so the
             // call returns at once.
             pipeWriter = open(path.c_str(), O_RDWR | O_NONBLOCK);
             EXPECT_GE(pipeWriter, 0);
             return path;
         },
         1, kCannotOpen, 1},
        {"name longer than any path", [](const TempDir&) { return std::string(100000, 'x'); }, 1, kCannotOpen,
         1},
        {"empty file, count 1", [](const TempDir& d) { return d.Write("empty", {}); }, 1,
         "\nFile is empty..No errors inserted!\n", 1},
        {"empty file, count 0", [](const TempDir& d) { return d.Write("empty", {}); }, 0,
         "\nInserted 0 errors\n", 0},
        {"2^31 bytes",
         [](const TempDir& d) {
             const std::string path = (d.Path() / "big").string();
             // The shift is done in off_t because 1 << 31 does not fit in a 32-bit int.
             MakeSparse(path, off_t{1} << 31);
             return path;
         },
         1, "\nFile is 2147483648 bytes or larger..Quitting!\n", 1},
        {"2^31 - 1 bytes, count 0",
         [](const TempDir& d) {
             const std::string path = (d.Path() / "big").string();
             MakeSparse(path, (off_t{1} << 31) - 1);
             return path;
         },
         0, "\nInserted 0 errors\n", 0},
    };
    for (const auto& [what, input, count, tail, status] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        const std::string name = input(dir);
        std::error_code noSize;
        // The error_code form does not throw, so names without a size, such as the missing file,
        // simply skip the size comparison below.
        const auto sizeBefore = std::filesystem::file_size(name, noSize);

        const RunResult result = RunDialogue(count, name + "\n");
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.output, "\nEnter file name: " + tail);
        if (!noSize) {
            EXPECT_EQ(std::filesystem::file_size(name), sizeBefore);
        }
        // Resetting to -1 keeps later rows from closing the same descriptor number again.
        if (pipeWriter >= 0) close(std::exchange(pipeWriter, -1));
    }
}

TEST(RunErrInsert, LongFileNameIsReadWhole) {
    TempDir dir;
    std::filesystem::path folder = dir.Path();
    // Ten folder names of 200 characters and their separators make 2010 characters, while each
    // single name stays under the usual limit of 255.
    for (int level = 0; level < 10; ++level) folder /= std::string(200, static_cast<char>('a' + level));
    std::filesystem::create_directories(folder);
    const std::vector<uint8_t> original = Pattern(300);
    const std::string path = (folder / "target.bin").string();
    ASSERT_GT(path.size(), 2000u);
    {
        // The enclosing block closes the stream, so the bytes are on file before the tool opens
        // it.
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(original.data()),
                   static_cast<std::streamsize>(original.size()));
    }

    const RunResult result = RunDialogue(1, path + "\n");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(ParsePrintedErrors(result.output).size(), 1u);
    EXPECT_NE(ReadBytes(path), original);
}

// An in-memory file whose size, reads, writes and close can be made to fail.
class FaultyFile final : public PatchFile {
public:
    struct Faults {
        // Matches the 16 bytes the test supplies; a negative size stands for one that cannot be
        // found out.
        int64_t size = 16;
        int failRead = 0;  // 1-based call that fails; 0 for none
        int failWrite = 0;
        bool failClose = false;
    };
    // The bytes are held by reference, so the test can still inspect them after the tool has
    // destroyed the file object.
    FaultyFile(Faults faults, std::vector<uint8_t>& bytes) : m_faults(faults), m_bytes(bytes) {}

    int64_t Size() override { return m_faults.size; }
    bool ReadAt(uint32_t position, uint8_t& byte) override {
        // Calls are counted from 1, so a setting of 0 never matches. A failing call leaves the
        // byte untouched.
        if (++m_reads == m_faults.failRead) return false;
        byte = m_bytes.at(position);
        return true;
    }
    bool WriteAt(uint32_t position, uint8_t byte) override {
        if (++m_writes == m_faults.failWrite) return false;
        // at() throws for a position outside the data, so a wrong position cannot pass unnoticed.
        m_bytes.at(position) = byte;
        return true;
    }
    bool Close() override { return !m_faults.failClose; }

private:
    Faults m_faults;
    std::vector<uint8_t>& m_bytes;
    int m_reads = 0;
    int m_writes = 0;
};

// The position line comes before the read, so a failure at the second read leaves two "epos" lines
// but one completed error. A failed close is reported as a write failure even though all three
// errors were printed.
TEST(RunErrInsert, FailedFileOperationsAreReported) {
    const std::string kCannotRead = "\nCannot read file..Quitting!\n";
    const std::string kCannotWrite = "\nCannot write file..Quitting!\n";
    struct Case {
        const char* what;
        FaultyFile::Faults faults;
        int completed;  // errors reported as written
        int started;    // "epos" lines
        std::string tail;
    };
    const Case cases[] = {
        {"size unknown", {.size = -1}, 0, 0, kCannotRead},
        {"second read fails", {.failRead = 2}, 1, 2, kCannotRead},
        {"first write fails", {.failWrite = 1}, 0, 1, kCannotWrite},
        {"third write fails", {.failWrite = 3}, 2, 3, kCannotWrite},
        {"close fails", {.failClose = true}, 3, 3, kCannotWrite},
    };
    for (const auto& [what, faults, completed, started, tail] : cases) {
        SCOPED_TRACE(what);
        std::vector<uint8_t> bytes = Pattern(16);
        const std::vector<uint8_t> original = bytes;
        std::string openedName;
        // f takes a copy of the faults, and each open builds a new FaultyFile whose call counters
        // start at zero.
        const PatchFileOpener open = [&, f = faults](const std::string& name) {
            openedName = name;
            return std::make_unique<FaultyFile>(f, bytes);
        };

        const RunResult result = RunDialogue(3, "target.bin\n", 5, open);
        EXPECT_EQ(openedName, "target.bin");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(CountOf(result.output, "epos "), started);
        // The parser needs both lines of an error, so an "epos" line left alone by a failure is
        // not counted.
        EXPECT_EQ(static_cast<int>(ParsePrintedErrors(result.output).size()), completed);
        EXPECT_EQ(CountOf(result.output, "Inserted"), 0);
        // Guards the subtraction below, which would wrap around if the output were shorter than
        // the tail.
        ASSERT_GE(result.output.size(), tail.size());
        EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail);
        // Counts the positions where the two arrays differ: each unequal pair adds 1 to the sum.
        const auto changed = std::inner_product(bytes.begin(), bytes.end(), original.begin(), 0,
                                                std::plus<>(), std::not_equal_to<>());
        // At most, not exactly: two errors can hit the same position, and a later one can even
        // restore the original value.
        EXPECT_LE(changed, completed);
    }
}

}  // namespace

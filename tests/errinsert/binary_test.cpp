// The built errinsert run as a user runs it: a count on the command line and
// the file name written to its standard input through a pipe.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "printed_errors.h"
#include "temp_files.h"

namespace {

struct ToolRun {
    int status = -1;
    std::string output;
};

extern "C" char** environ;

// The environment for a run as nobody: a sanitizer's suppressions file named
// in its options (under /root, say) is copied into dir, which nobody can read,
// or the sanitized tool stops before it starts.
std::vector<std::string> EnvironmentReachableFrom(const std::filesystem::path& dir) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        const size_t equals = variable.find('=');
        const std::string name = variable.substr(0, equals);
        const bool sanitizerOptions = name.size() > 8 && name.compare(name.size() - 8, 8, "_OPTIONS") == 0 &&
                                      name.find("SAN") != std::string::npos;
        const std::string key = "suppressions=";
        const size_t at = sanitizerOptions ? variable.find(key, equals) : std::string::npos;
        if (at != std::string::npos) {
            const size_t from = at + key.size();
            const size_t to = variable.find_first_of(" :", from);
            const std::string original = variable.substr(from, to == std::string::npos ? to : to - from);
            const std::filesystem::path copy = dir / (name + ".supp");
            std::error_code failed;
            std::filesystem::copy_file(original, copy, std::filesystem::copy_options::overwrite_existing,
                                       failed);
            EXPECT_FALSE(failed) << "cannot copy " << original << ": " << failed.message();
            std::filesystem::permissions(copy, std::filesystem::perms(0644));
            variable.replace(from, original.size(), copy.string());
        }
        environment.push_back(variable);
    }
    return environment;
}

// Runs the tool with args, feeding input on stdin; asUnprivileged drops root to
// nobody so that file permissions apply, with everything the run reads placed
// where nobody can reach it (the program too: the caller passes a copy).
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input, bool asUnprivileged = false,
                const std::string& program = ERRINSERT_PATH) {
    std::vector<std::string> environment;
    if (asUnprivileged) environment = EnvironmentReachableFrom(std::filesystem::path(program).parent_path());
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        close(toChild[0]);
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        if (asUnprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (asUnprivileged) {
            execve(program.c_str(), argv.data(), envp.data());
        } else {
            execv(program.c_str(), argv.data());
        }
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    // The inputs here are far below a pipe's capacity, so writing all first cannot block. A tool
    // that refuses its arguments may be gone before the write: the pipe is then broken, not the test.
    signal(SIGPIPE, SIG_IGN);
    const ssize_t written = write(toChild[1], input.data(), input.size());
    EXPECT_TRUE(written == static_cast<ssize_t>(input.size()) || (written < 0 && errno == EPIPE))
        << std::strerror(errno);
    close(toChild[1]);

    ToolRun run;
    char buffer[4096];
    for (ssize_t got; (got = read(fromChild[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<size_t>(got));
    close(fromChild[0]);
    int waitStatus = 0;
    EXPECT_EQ(waitpid(pid, &waitStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(waitStatus)) << "the tool did not exit normally";
    run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    return run;
}

TEST(ErrInsertBinary, DamagesFileNamedOnStandardInput) {
    TempDir dir;
    const std::vector<uint8_t> original = Pattern(4096);
    const std::string path = dir.Write("target.bin", original);

    const ToolRun run = RunTool({"3"}, path + "\n");
    EXPECT_EQ(run.status, 0);
    const std::string head = "\nEnter file name: epos ";
    const std::string tail = "\nInserted 3 errors\n";
    ASSERT_GT(run.output.size(), head.size() + tail.size());
    EXPECT_EQ(run.output.substr(0, head.size()), head);
    EXPECT_EQ(run.output.substr(run.output.size() - tail.size()), tail);
    const std::vector<PrintedError> printed = ParsePrintedErrors(run.output);
    ASSERT_EQ(printed.size(), 3u) << run.output;

    // The later of two errors at one place wins; every other byte is kept.
    std::vector<uint8_t> expected = original;
    for (const auto& [position, value] : printed) {
        ASSERT_LT(position, expected.size());
        expected[position] = static_cast<uint8_t>(value);
    }
    EXPECT_EQ(ReadBytes(path), expected);
}

TEST(ErrInsertBinary, FixedOutcomes) {
    enum class Target { Missing, Writable, ReadOnly, NoName };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Target target;
        std::string output;
        int status;
    };
    const std::string kCannotOpen = "\nEnter file name: \nCannot open file..Quitting!\n";
    const Case cases[] = {
        {"missing file", {}, Target::Missing, kCannotOpen, 1},
        {"file without write permission", {"2"}, Target::ReadOnly, kCannotOpen, 1},
        {"end of input before a name",
         {},
         Target::NoName,
         "\nEnter file name: \nNo file name given..Quitting!\n",
         1},
        {"negative count", {"-3"}, Target::Writable, "\nEnter file name: \nInserted -3 errors\n", 0},
        // Any other command line asks nothing, though a name waits on the input.
        {"a name alone", {"target.bin"}, Target::Writable, "", 2},
        {"count before the file", {"3", "target.bin"}, Target::Writable, "", 2},
        {"a count and more", {"-3", "9"}, Target::Writable, "", 2},
        {"a count with letters after it", {"5x"}, Target::Writable, "", 2},
    };
    for (const auto& [what, args, target, output, status] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        const std::vector<uint8_t> original = Pattern(64);
        std::string path = (dir.Path() / "missing.bin").string();
        if (target == Target::Writable || target == Target::ReadOnly)
            path = dir.Write("target.bin", original);
        if (target == Target::ReadOnly) {
            // Reachable for nobody, writable by no one but root.
            std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
            std::filesystem::permissions(path, std::filesystem::perms(0444));
        }

        // nobody may not reach the build tree (under /root, say): it runs a copy.
        std::string program = ERRINSERT_PATH;
        if (target == Target::ReadOnly) {
            program = (dir.Path() / "errinsert").string();
            std::filesystem::copy_file(ERRINSERT_PATH, program);
            std::filesystem::permissions(program, std::filesystem::perms(0755));
        }
        std::vector<std::string> named = args;
        for (std::string& arg : named)
            if (arg == "target.bin") arg = path;
        const ToolRun run =
            RunTool(named, target == Target::NoName ? "" : path + "\n", target == Target::ReadOnly, program);
        EXPECT_EQ(run.output, output);
        EXPECT_EQ(run.status, status);
        if (target == Target::Writable || target == Target::ReadOnly) {
            EXPECT_EQ(ReadBytes(path), original);
        }
    }
}

}  // namespace

namespace {

// Help and version answer at once, whatever else the line holds, and ask nothing.
TEST(ErrInsertBinary, HelpAndVersionAskNothing) {
    TempDir dir;
    const std::vector<uint8_t> original = Pattern(256);
    const std::string path = dir.Write("target.bin", original);
    struct Case {
        std::vector<std::string> args;
        std::string starts;
    };
    const Case cases[] = {
        {{"--help"}, "usage: errinsert FILE COUNT [--seed N]\n"},
        {{"-h"}, "usage: errinsert FILE COUNT [--seed N]\n"},
        {{path, "3", "--help"}, "usage: errinsert FILE COUNT [--seed N]\n"},
        {{"--version"}, "errinsert 1.0.0.1\n"},
        {{"-V"}, "errinsert 1.0.0.1\n"},
    };
    for (const auto& [args, starts] : cases) {
        const ToolRun run = RunTool(args, path + "\n");
        EXPECT_EQ(run.status, 0) << args[0];
        EXPECT_EQ(run.output.rfind(starts, 0), 0u) << run.output;
        EXPECT_EQ(run.output.find("Enter file name"), std::string::npos) << run.output;
        EXPECT_EQ(ReadBytes(path), original) << args[0];
    }
    // The help gives the status of a FILE COUNT whose file cannot be opened as the tool and its page do.
    const ToolRun help = RunTool({"--help"}, "");
    EXPECT_NE(help.output.find("2 a bad command line, or with FILE COUNT a\nfile that cannot be opened"),
              std::string::npos)
        << help.output;
}

// Each error's lines begin a line of their own.
TEST(ErrInsertBinary, EachErrorStartsALine) {
    TempDir dir;
    const std::string path = dir.Write("target.bin", Pattern(4096));
    const ToolRun run = RunTool({path, "3", "--seed", "5"}, "");
    ASSERT_EQ(run.status, 0);
    const std::vector<PrintedError> printed = ParsePrintedErrors(run.output);
    ASSERT_EQ(printed.size(), 3u);
    std::string expected;
    for (const auto& [position, value] : printed) {
        if (!expected.empty()) expected += "\n";
        expected += "epos " + std::to_string(position) + "\nError will be at " + std::to_string(position) +
                    ", integer value " + std::to_string(value);
    }
    EXPECT_EQ(run.output, expected + "\nInserted 3 errors\n");
}

// No questions: nothing is read from standard input, which stays empty.
TEST(ErrInsertBinary, FileAndCountWithoutQuestions) {
    TempDir dir;
    const std::vector<uint8_t> original = Pattern(4096);
    const std::string path = dir.Write("copy.bin", original);

    const ToolRun run = RunTool({path, "3", "--seed", "11"}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.find("Enter file name"), std::string::npos) << run.output;
    EXPECT_EQ(ParsePrintedErrors(run.output).size(), 3u) << run.output;
    EXPECT_NE(ReadBytes(path), original);

    const std::vector<uint8_t> damaged = ReadBytes(path);
    const ToolRun refused = RunTool({path, "many"}, "");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(ReadBytes(path), damaged);
}

}  // namespace

// errinsert FILE COUNT [--seed N]: which command lines take this form, the
// damage it makes, and the refusals that leave the file as it was.
#include "arguments.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dialogue.h"
#include "printed_errors.h"
#include "temp_files.h"

namespace {

// What one call inside the test process gave, with the two streams kept apart so that a refusal
// can be shown to leave out empty.
struct ArgsRun {
    int status;
    std::string out;
    std::string err;
};

// Calls the argument form directly, without a child process, and puts a fixed number in place of
// the clock so that each run can be repeated. The program name goes in before the pointers are
// taken, because inserting moves the strings. No null pointer ends argv here; the count alone
// marks its end.
ArgsRun RunArgs(std::vector<std::string> args, uint32_t clockSeed = 99) {
    args.insert(args.begin(), "errinsert");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunErrInsertArguments(static_cast<int>(argv.size()), argv.data(), out, err,
                                             [clockSeed] { return clockSeed; });
    return {status, out.str(), err.str()};
}

// Tests only the choice between dialogue and argument form: nothing, or one bare whole number,
// means the dialogue, and the other lines here take the form even when it will refuse them. That
// way a mistyped command ends with an error and does not wait for input.
TEST(ErrInsertArguments, WhichCommandLinesTakeTheForm) {
    struct Case {
        std::vector<const char*> args;
        bool argumentForm;
    };
    const Case cases[] = {
        {{}, false},     // the dialogue, one error
        {{"5"}, false},  // the dialogue's count
        {{"-3"}, false},
        {{" 7"}, false},
        {{"5x"}, true},  // not a bare count: refused later, never a question
        {{""}, true},
        {{"copy.bin"}, true},  // refused later: no COUNT; never a question
        {{"-3", "9"}, true},   // refused later: no such file
        {{"10", "copy.bin"}, true},
        {{"copy.bin", "5"}, true},
        {{"copy.bin", "5", "--seed", "1"}, true},
        {{"copy.bin", "--seed=1"}, true},  // refused later: no COUNT
    };
    for (const auto& [args, argumentForm] : cases) {
        std::vector<const char*> argv{"errinsert"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The program name is counted too, so the empty case passes 1. It also has no first
        // argument to print, hence the "(none)".
        EXPECT_EQ(IsArgumentForm(static_cast<int>(argv.size()), argv.data()), argumentForm)
            << (args.empty() ? "(none)" : args[0]);
    }
}

// Uses the dialogue as the measure for the argument form: equal files, count and seed must give
// equal bytes and equal lines.
TEST(ErrInsertArguments, DamagesAsTheDialogueDoesWithTheSameSeed) {
    TempDir dir;
    const std::vector<uint8_t> original = Pattern(5000);
    const std::string viaArgs = dir.Write("args.bin", original);
    const std::string viaDialogue = dir.Write("dialogue.bin", original);

    // Both spellings of the option, as two arguments and joined by an equals sign, must lead to
    // the same seed.
    for (const std::vector<std::string>& seedForm :
         {std::vector<std::string>{"--seed", "4242"}, std::vector<std::string>{"--seed=4242"}}) {
        // The pass before has damaged both files, so each pass puts the original bytes back before
        // it compares.
        dir.Write("args.bin", original);
        std::vector<std::string> args{viaArgs, "4"};
        args.insert(args.end(), seedForm.begin(), seedForm.end());
        const ArgsRun run = RunArgs(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");

        dir.Write("dialogue.bin", original);
        // The dialogue gets its file name from this stream, while the count 4 and the seed are
        // handed to it directly.
        std::istringstream in(viaDialogue + "\n");
        std::ostringstream dialogueOut;
        ASSERT_EQ(RunErrInsert(4, in, dialogueOut, [] { return 4242u; }), 0);
        // The same lines without the prompt, and the same bytes changed.
        EXPECT_EQ(run.out, dialogueOut.str().substr(std::string("\nEnter file name: ").size()));
        EXPECT_EQ(ReadBytes(viaArgs), ReadBytes(viaDialogue));
        // Two runs that both did nothing would also be equal; this rules that out.
        EXPECT_NE(ReadBytes(viaArgs), original);
        // Counts the errors reported, not the bytes changed, as two errors may fall on one
        // position.
        EXPECT_EQ(ParsePrintedErrors(run.out).size(), 4u);
    }
    // Without --seed the clock seeds it, as in the dialogue.
    dir.Write("args.bin", original);
    // Here the clock gives 4242 and no seed is named; below the clock gives 1 and --seed gives
    // 4242. Equal output shows both that the clock is used when the option is absent and that the
    // option overrides it.
    const ArgsRun clocked = RunArgs({viaArgs, "4"}, 4242);
    dir.Write("args.bin", original);
    EXPECT_EQ(clocked.out, RunArgs({viaArgs, "4", "--seed", "4242"}, 1).out);
}

// Every row must give status 2, one line on err, nothing on out and an untouched file, so a script
// can tell a refusal from damage done.
TEST(ErrInsertArguments, RefusalsExitTwoAndLeaveTheFileAlone) {
    TempDir dir;
    const std::vector<uint8_t> original = Pattern(300);
    const std::string file = dir.Write("copy.bin", original);
    // Never created, while folder exists but is no file: the two must be told apart in the
    // message.
    const std::string missing = (dir.Path() / "missing.bin").string();
    const std::string folder = dir.Path().string();
    struct Case {
        std::vector<std::string> args;
        std::string line;  // after "errinsert: "
    };
    // The number rows sit at the edges: 0 is just under the lowest count, 2147483648 is 2^31, one
    // over the highest, and 4294967296 is 2^32, one over the highest seed. A negative count is
    // refused here, though the dialogue takes a lone "-3" as its count.
    const Case cases[] = {
        {{file, "abc"}, "COUNT must be a whole number from 1 to 2147483647, not \"abc\""},
        {{file, "0"}, "COUNT must be a whole number from 1 to 2147483647, not \"0\""},
        {{file, "-2"}, "COUNT must be a whole number from 1 to 2147483647, not \"-2\""},
        {{file, "5x"}, "COUNT must be a whole number from 1 to 2147483647, not \"5x\""},
        {{file, "2147483648"}, "COUNT must be a whole number from 1 to 2147483647, not \"2147483648\""},
        {{missing, "3"}, missing + ": No such file or directory"},
        {{folder, "3"}, folder + ": Is a directory"},
        {{file, "3", "--seed"}, "--seed needs a value: a whole number from 0 to 4294967295"},
        {{file, "3", "--seed=-1"}, "--seed must be a whole number from 0 to 4294967295, not \"-1\""},
        {{file, "3", "--seed", "4294967296"},
         "--seed must be a whole number from 0 to 4294967295, not \"4294967296\""},
        {{file, "--seed", "1"}, "FILE and COUNT are both needed (usage: errinsert FILE COUNT [--seed N])"},
        {{file, "3", "4"}, "too many arguments (usage: errinsert FILE COUNT [--seed N])"},
        {{file, "3", "--count"}, "unknown option --count (usage: errinsert FILE COUNT [--seed N])"},
        {{file}, "FILE and COUNT are both needed (usage: errinsert FILE COUNT [--seed N])"},
        {{"3", file}, "FILE comes before COUNT (usage: errinsert FILE COUNT [--seed N])"},
    };
    for (const auto& [args, line] : cases) {
        const ArgsRun run = RunArgs(args);
        EXPECT_EQ(run.status, 2) << line;
        EXPECT_EQ(run.err, "errinsert: " + line + "\n");
        EXPECT_EQ(run.out, "");
        // The file is written once, before the loop, so this also proves that each row starts from
        // the original bytes.
        EXPECT_EQ(ReadBytes(file), original) << line;
    }
}

}  // namespace

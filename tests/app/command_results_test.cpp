// The terminal's exit status of every way a command can end, from the result
// alone: editing a status text can no longer change an exit code.
#include <gtest/gtest.h>

#include "command_results.h"

// Six of these ends share status 1, while a lost connection (4), a version stop (5) and a size
// stop (6) each keep a number of their own, which a calling script can tell apart.
TEST(ExitStatus, OfEachExchangeEnd) {
    const struct {
        ExchangeEnd end;
        int status;
    } cases[] = {
        {ExchangeEnd::Completed, 0},      {ExchangeEnd::VersionStop, 5},  {ExchangeEnd::SizeStop, 6},
        {ExchangeEnd::ConnectionLost, 4}, {ExchangeEnd::BadBlockSize, 1}, {ExchangeEnd::BadRequest, 1},
        {ExchangeEnd::ReadFailed, 1},     {ExchangeEnd::WriteFailed, 1},  {ExchangeEnd::BlockMismatch, 1},
        {ExchangeEnd::ListTooLong, 1},
    };
    for (const auto& [end, status] : cases) {
        // All rows share this line, so the enumerator's number is printed to show which one
        // failed; an enum class needs the cast to be streamed.
        EXPECT_EQ(ExitStatusOf(end), status) << static_cast<int>(end);
    }
}

// Failing to connect and failing to listen both give 4, the status of a connection lost later. A
// missing file name is 1 here.
TEST(ExitStatus, OfEachStartResult) {
    const struct {
        StartResult result;
        int status;
    } cases[] = {
        {StartResult::Started, 0},           {StartResult::NoMode, 1},     {StartResult::NoAddress, 1},
        {StartResult::PortOutOfRange, 1},    {StartResult::NoSockets, 1},  {StartResult::BadBlockSize, 1},
        {StartResult::NoFileName, 1},        {StartResult::CannotOpen, 3}, {StartResult::NoConnection, 4},
        {StartResult::NoListeningSocket, 4}, {StartResult::NotPressed, 1},
    };
    for (const auto& [result, status] : cases) {
        EXPECT_EQ(ExitStatusOf(result), status) << static_cast<int>(result);
    }
}

// A missing file name is 3 here, as for a file that cannot be opened, so the overloads of
// ExitStatusOf cannot share one rule for it.
TEST(ExitStatus, OfEachFileCommandResult) {
    const struct {
        FileCommandResult result;
        int status;
    } cases[] = {
        {FileCommandResult::Done, 0},       {FileCommandResult::NoFileName, 3},
        {FileCommandResult::CannotOpen, 3}, {FileCommandResult::NotPressed, 1},
        {FileCommandResult::Stopped, 1},    {FileCommandResult::Failed, 1},
    };
    for (const auto& [result, status] : cases) {
        EXPECT_EQ(ExitStatusOf(result), status) << static_cast<int>(result);
    }
}

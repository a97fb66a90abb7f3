#pragma once
// How each command ended, as a result rather than as the text it showed, and
// the exit status of the terminal commands worked out from it.

#include "engine.h"

// Exit statuses of the commands.
enum ExitStatus : int {
    kExitOk = 0,
    kExitStopped = 1,  // the form refused a value, or the exchange stopped otherwise
    kExitBadArgument = 2,
    kExitCannotOpen = 3,
    kExitConnection = 4,  // could not connect or listen, or the connection was lost
    kExitVersionStop = 5,
    kExitSizeStop = 6,
    kExitInterrupted = 8,
    kExitDiffers = 9,        // --dry-run: the copies differ (0: they are the same)
    kExitRootMismatch = 10,  // the repaired copy's root is not the good copy's
};

// The start command: a worker started, or why not.
enum class StartResult {
    Started,
    RefusedValue,       // a field holds what the form cannot take (its box said so)
    NoMode,             // no mode radio chosen
    NoAddress,          // client: empty address or the hint
    PortOutOfRange,     // outside 1..10000
    NoSockets,          // the socket layer did not start
    BadBlockSize,       // client: block size outside 1..1024 KB
    ListTooLong,        // client: the file has too many blocks at this block size
    NoFileName,         // the file name edit is empty
    CannotOpen,         // the file cannot be opened or measured
    NoConnection,       // client: the connection failed, or no worker could start
    NoListeningSocket,  // server: cannot listen, or no worker could start
    NotPressed,         // the button was disabled
    Stopping,           // the button read "Stop": the running work was told to end
};

// "Check Stats" and "Calc CRC-32".
enum class FileCommandResult {
    Done,        // the file's figures are shown
    NoFileName,  // the file name edit is empty
    CannotOpen,  // the file cannot be opened or measured
    NotPressed,  // the button was disabled
    Running,     // the checksum pass runs on its worker; its end comes later
    Stopped,     // the checksum pass was stopped before its end
    Failed,      // the checksum pass could not run (a thread or its memory not had)
};

int ExitStatusOf(StartResult result);
int ExitStatusOf(FileCommandResult result);
int ExitStatusOf(ExchangeEnd end);

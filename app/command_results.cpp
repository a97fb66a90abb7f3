/*
 * Turns the result of a start, a file command or an exchange into the process's exit status, one
 * overload per result enum. No switch has a default, so a compiler that warns about unhandled
 * enumerators can point at a newly added one; the return after each switch answers a value that no
 * case names.
 */
#include "command_results.h"

int ExitStatusOf(StartResult result) {
    switch (result) {
        case StartResult::Started: return kExitOk;
        case StartResult::CannotOpen: return kExitCannotOpen;
        case StartResult::NoConnection:
        case StartResult::NoListeningSocket: return kExitConnection;
        case StartResult::RefusedValue:
        case StartResult::NoMode:
        case StartResult::NoAddress:
        case StartResult::PortOutOfRange:
        case StartResult::NoSockets:
        case StartResult::BadBlockSize:
        case StartResult::ListTooLong:
        // An empty file name ends a start with 1, while the file commands' overload below gives 3
        // for it.
        case StartResult::NoFileName:
        case StartResult::NotPressed:
        case StartResult::Stopping: return kExitStopped;
    }
    return kExitStopped;
}

int ExitStatusOf(FileCommandResult result) {
    switch (result) {
        case FileCommandResult::Done: return kExitOk;
        // No name opens no file: both say the file cannot be used.
        case FileCommandResult::NoFileName:
        case FileCommandResult::CannotOpen: return kExitCannotOpen;
        case FileCommandResult::NotPressed:
        // Running is not an end: a caller wanting the checksum's outcome must wait for the worker
        // and map the later result.
        case FileCommandResult::Running:
        case FileCommandResult::Stopped:
        case FileCommandResult::Failed: return kExitStopped;
    }
    // The fallback here is 3, not the 1 of the other two overloads.
    return kExitCannotOpen;
}

int ExitStatusOf(ExchangeEnd end) {
    switch (end) {
        case ExchangeEnd::Completed: return kExitOk;
        case ExchangeEnd::VersionStop: return kExitVersionStop;
        case ExchangeEnd::SizeStop: return kExitSizeStop;
        case ExchangeEnd::ConnectionLost: return kExitConnection;
        case ExchangeEnd::BadBlockSize:
        case ExchangeEnd::BadRequest:
        case ExchangeEnd::ReadFailed:
        case ExchangeEnd::WriteFailed:
        case ExchangeEnd::BlockMismatch:
        case ExchangeEnd::ListTooLong:
        case ExchangeEnd::Stopped:
        case ExchangeEnd::NoResources: return kExitStopped;
        // Kept apart from BlockMismatch, which gives 1, so that a script can recognise a wrong
        // root by 10.
        case ExchangeEnd::RootMismatch: return kExitRootMismatch;
        case ExchangeEnd::CannotOpen: return kExitCannotOpen;
        case ExchangeEnd::CannotConnect:
        case ExchangeEnd::CannotListen: return kExitConnection;
    }
    return kExitStopped;
}

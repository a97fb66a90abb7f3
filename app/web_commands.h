#pragma once
// The web source's commands in the terminal: publishing a list file, and a
// client's repair from a web server. Qt-free; they run before (and instead of)
// the form's commands.

#include <string>

#include "command_line.h"

// True when the command line names one of them.
bool IsWebCommand(const CommandLine& commandLine);

// Runs it on the calling thread; SIGINT and SIGTERM stop it cleanly. Lines go
// to standard output, reasons to standard error under program's name.
int RunWebCommand(const CommandLine& commandLine, const std::string& program);

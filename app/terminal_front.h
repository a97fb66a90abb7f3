#pragma once
// The terminal front end: one command of the command line run on the engine's
// front door, with no window and no Qt. mendle-cli is only this; mendle with
// a command runs it too. Its own words go to standard output (the window's
// status lines with -v), reasons and boxes to standard error, and the exit
// status says how the command ended (command_results.h).

#include <string>

struct CommandLine;

// mendle-cli's main.
int RunTerminalProgram(int argc, char** argv);

// Runs the parsed command; program names the reasons ("mendle-cli: ...").
// Call it before any other thread is started: SIGINT and SIGTERM are then
// taken by a thread of its own.
int RunTerminalCommand(const CommandLine& commandLine, const std::string& program);

// The settings every program sets before its first thread: a closed output or
// a file-size limit fails a write, which says why, instead of ending the program.
void IgnoreOutputSignals();

#pragma once
// The web source's commands in the terminal: publishing a list file, and
// what a client's repair from a web server adds to the form's lines. Qt-free.

#include <string>

#include "command_line.h"

// True for --publish, which runs before (and instead of) the form's commands.
bool IsWebCommand(const CommandLine& commandLine);

struct ExchangeResult;
struct WebRepairStats;
// After a web repair: the blocks written, the requests, the bytes received
// (none of it when quiet, or before blocks were counted), and a size stop's
// list size on standard error.
void PrintWebRepairStats(const ExchangeResult& result, const WebRepairStats& stats, const std::string& url,
                         bool quiet);

// Runs it on the calling thread; SIGINT and SIGTERM stop it cleanly. Lines go
// to standard output, reasons to standard error under program's name.
int RunWebCommand(const CommandLine& commandLine, const std::string& program);

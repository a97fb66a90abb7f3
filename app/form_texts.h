#pragma once
// The form's words for what the engine reports, in one place for every front
// end that shows them: the window, the terminal's form lines and the fleet's log.

#include <cstdint>
#include <string>

#include "engine.h"

struct EndTexts {
    const char* log;     // the log line
    const char* status;  // the connection status; null for a version or size stop (its box says it)
};

// The end of an exchange in the form's words. Stopped, and the ends before an
// exchange, read as a stop: each front end words those before it asks.
EndTexts EndTextsOf(ExchangeEnd end);

// The box of a version or size stop, as the side that stopped shows it.
std::string StopBoxText(const ExchangeResult& result, bool server);

// "Transferred done of total".
std::string TransferredText(int64_t done, int64_t total);
// Where a waiting server listens: every local address (address empty), or the one it was bound to.
std::string ListeningText(const std::string& address, int64_t port);

// A format of the texts with up to two strings, or two numbers, filled in.
std::string FormatText(const char* format, const std::string& a, const std::string& b = {});
std::string FormatNumbers(const char* format, long long a, long long b = 0);

#pragma once
// The worker threads of an exchange, started by the start command with no
// argument. Each carries one exchange, shows how it ended, closes its sockets
// and file and enables the controls again.

#include <chrono>

// The argument is the form that started the worker (g_mainDlg when null).
void ServerThreadProc(void* form);
void ClientThreadProc(void* form);

// How long the client's connect may take before it gives up (10 s; tests shorten it).
std::chrono::milliseconds ConnectBound();
void SetConnectBound(std::chrono::milliseconds bound);

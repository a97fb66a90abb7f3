#pragma once
// The worker threads of an exchange, started by the start command with no
// argument. Each carries one exchange, shows how it ended, closes its sockets
// and file and enables the controls again.

// The argument is the form that started the worker (g_mainDlg when null).
void ServerThreadProc(void* form);
void ClientThreadProc(void* form);

#pragma once
// The worker threads of an exchange, started by the start command with no
// argument. Each carries one exchange, shows how it ended, closes its sockets
// and file and enables the controls again.

void ServerThreadProc(void* unused);
void ClientThreadProc(void* unused);

#pragma once
// Starts a detached thread running proc(arg); -1 when it cannot be started.

int BeginThread(void (*proc)(void*), void* arg);

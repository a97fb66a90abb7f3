#pragma once
// The observer of a peer session that a test runs on a thread of its own.

#include <cstdio>
#include <future>
#include <string>

#include "exchange_session.h"
#include "socket_layer.h"

// The peer side: nothing to show.
class QuietUi : public ExchangeObserver {};

// One exchange served from the good copy at path (size bytes) to the first
// client of listening, on a thread of its own; its socket closed at the end.
inline std::future<ServerResult> ServeOneExchange(SOCKET listening, std::string path, int64_t size) {
    return std::async(std::launch::async, [listening, path = std::move(path), size] {
        SOCKET s = AcceptConnection(listening);
        FILE* file = std::fopen(path.c_str(), "rb");
        QuietUi ui;
        ServerResult result = RunServerExchange(s, file, size, ui);
        std::fclose(file);
        CloseSocket(s);
        return result;
    });
}

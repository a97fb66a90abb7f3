// Many clients in one process, for the fleet benchmarks: one thread per
// damaged copy, each repairing it through the engine's client session with a
// one-thread checksum pass begun beside its connect, all started together. A
// thousand client processes would measure process start-up and the machine's
// memory rather than the server. The clients come from as many loopback
// addresses as MENDLE_CLIENT_ADDRESSES says (250 unless set: 127.0.0.1 to
// 127.0.0.250, client i from the (i mod n)-th), as the machines of a fleet
// each have their own, so that the server's cap per address is the one it
// would have there.
//
//   fleet_clients PORT BLOCK_KB FILE...
//
// With MENDLE_CLIENTS_PASS_ONLY set, each client only makes its checksum pass
// and connects to nothing.
//
// Prints "repaired R of N in S s" and exits 0 only when every copy was repaired.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "exchange_session.h"
#include "exchange_steps.h"

namespace {

// A connection to 127.0.0.1:port from 127.0.0.(from); -1 with the reason printed.
int ConnectFrom(int from, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        std::fprintf(stderr, "connect from 127.0.0.%d: %s\n", from, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool Repair(const std::string& path, int from, uint16_t port, int32_t blockSizeKB) {
    FILE* file = std::fopen(path.c_str(), "rb+");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::fseek(file, 0, SEEK_END);
    const int64_t size = ftello(file);
    const BlockLayout layout = LayoutOf(size, blockSizeKB);
    PassOptions passOptions;
    passOptions.threads = 1;
    auto early = std::make_unique<CrcPass>(fileno(file), 0, size, layout.blockBytes, passOptions);
    // The clients' own part alone: the floor below which no server brings a row of them.
    if (std::getenv("MENDLE_CLIENTS_PASS_ONLY") != nullptr) {
        early->Wait();
        early.reset();
        return std::fclose(file) == 0;
    }
    bool repaired = false;
    const int fd = ConnectFrom(from, port);
    if (fd >= 0) {
        ExchangeObserver quiet;
        const ClientResult result = RunClientExchange(fd, file, size, blockSizeKB, quiet, false, early.get());
        repaired = result.end == ExchangeEnd::Completed;
        if (!repaired) std::fprintf(stderr, "%s: ended %d\n", path.c_str(), static_cast<int>(result.end));
        ::close(fd);
    }
    early.reset();
    return std::fclose(file) == 0 && repaired;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT BLOCK_KB FILE...\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int32_t blockSizeKB = std::atoi(argv[2]);
    const char* addressesText = std::getenv("MENDLE_CLIENT_ADDRESSES");
    const int addresses =
        addressesText != nullptr ? std::max(1, std::min(254, std::atoi(addressesText))) : 250;
    std::vector<std::string> files(argv + 3, argv + argc);
    std::atomic<int> repaired{0};
    std::vector<std::thread> clients;
    clients.reserve(files.size());
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < files.size(); ++i) {
        clients.emplace_back([&, i] {
            if (Repair(files[i], static_cast<int>(i % static_cast<size_t>(addresses)) + 1, port, blockSizeKB))
                ++repaired;
        });
    }
    for (std::thread& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("repaired %d of %zu in %.3f s\n", repaired.load(), files.size(), seconds);
    return repaired.load() == static_cast<int>(files.size()) ? 0 : 1;
}

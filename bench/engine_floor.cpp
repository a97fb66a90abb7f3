// The engine's own floor: a repair with RunRepair and RunServer called
// directly, no front end, an observer that only notes the time of each phase.
// What mendle-cli and mendle add on top of an exchange is their time beyond
// this one's.
//
//   engine_floor server FILE PORT [--lock-step] [--threads N]
//       one exchange; prints "port P" once listening (PORT 0: any free port)
//   engine_floor client FILE ADDRESS PORT BLOCK_KB [--lock-step] [--threads N]
//   engine_floor loop GOOD BAD BLOCK_KB [--threads N]
//       a server on a thread (loopback, a free port) and the client beside it
//
// --threads: each checksum pass's threads (default 0, one per core).
//
// Each side prints, at its end, "seconds S blocks B" (its call's time; the
// blocks it wrote or sent) and, on stderr, when each phase began; it exits
// non-zero unless the exchange completed.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "thread_safety.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* PhaseName(ExchangePhase phase) {
    switch (phase) {
        case ExchangePhase::Opening: return "opening";
        case ExchangePhase::Connecting: return "connecting";
        case ExchangePhase::Listening: return "listening";
        case ExchangePhase::Handshake: return "handshake";
        case ExchangePhase::Checksums: return "checksums";
        case ExchangePhase::Transfer: return "transfer";
        case ExchangePhase::Closing: return "closing";
    }
    return "?";
}

// Notes phase starts (printed after the call, so that the exchange never
// waits on a print) and hands on the listening port.
class FloorObserver : public ExchangeObserver {
public:
    explicit FloorObserver(const char* side) : m_side(side) {}

    void OnEvent(const ExchangeEvent& event) override {
        if (event.kind == ExchangeEventKind::PhaseBegan) m_phases.push_back({event.phase, Clock::now()});
        if (event.kind == ExchangeEventKind::Listening) {
            const MutexLock lock(m_mutex);
            m_port = static_cast<uint16_t>(event.number);
            m_listening.notify_all();
        }
    }

    // The port once listening, or nothing once the server ended without listening.
    std::optional<uint16_t> WaitForPort() {
        MutexLock lock(m_mutex);
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!m_port.has_value() && !m_ended) {
            if (lock.WaitUntil(m_listening, until) == std::cv_status::timeout) break;
        }
        return m_port;
    }
    void Ended() {
        const MutexLock lock(m_mutex);
        m_ended = true;
        m_listening.notify_all();
    }

    // Each phase's start from the call's, and on the machine's monotonic clock,
    // which a server and a client in two processes share.
    void PrintPhases(Clock::time_point start) const {
        for (const auto& [phase, at] : m_phases)
            std::fprintf(stderr, "%s %-10s at %9.6f s (clock %.6f)\n", m_side, PhaseName(phase),
                         std::chrono::duration<double>(at - start).count(),
                         std::chrono::duration<double>(at.time_since_epoch()).count());
    }

private:
    const char* m_side;
    std::vector<std::pair<ExchangePhase, Clock::time_point>> m_phases;
    Mutex m_mutex;
    std::condition_variable m_listening;
    std::optional<uint16_t> m_port GUARDED_BY(m_mutex);
    bool m_ended GUARDED_BY(m_mutex) = false;
};

int Report(const char* side, const ExchangeResult& result, const FloorObserver& observer,
           Clock::time_point start, double seconds) {
    observer.PrintPhases(start);
    if (result.end != ExchangeEnd::Completed) {
        std::fprintf(stderr, "%s did not complete: %s\n", side, result.reason.c_str());
        return 1;
    }
    std::printf("seconds %.6f blocks %d\n", seconds, result.blocksMoved);
    return 0;
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Flags {
    bool lockStep = false;
    int threads = 0;
};

int Server(const char* path, uint16_t port, const Flags& flags) {
    ServerOptions options;
    options.path = path;
    options.port = port;
    options.lockStep = flags.lockStep;
    options.threads = flags.threads;
    FloorObserver observer("server");
    std::optional<ExchangeResult> result;
    std::thread announcer([&] {
        if (auto bound = observer.WaitForPort()) {
            std::printf("port %u\n", *bound);
            std::fflush(stdout);
        }
    });
    const auto start = Clock::now();
    result = RunServer(options, observer);
    const double seconds = Since(start);
    observer.Ended();
    announcer.join();
    return Report("server", *result, observer, start, seconds);
}

ExchangeResult Client(const char* path, const char* address, uint16_t port, int32_t blockSizeKB,
                      const Flags& flags, FloorObserver& observer) {
    RepairOptions options;
    options.path = path;
    options.address = address;
    options.port = port;
    options.blockSizeKB = blockSizeKB;
    options.lockStep = flags.lockStep;
    options.threads = flags.threads;
    return RunRepair(options, observer);
}

int Loop(const char* good, const char* bad, int32_t blockSizeKB, const Flags& flags) {
    ServerOptions options;
    options.path = good;
    options.threads = flags.threads;
    options.port = 0;
    options.bindAddress = Ipv4Address(htonl(INADDR_LOOPBACK));
    FloorObserver serverObserver("server");
    ExchangeResult serverResult;
    std::thread server([&] {
        serverResult = RunServer(options, serverObserver);
        serverObserver.Ended();
    });
    const auto port = serverObserver.WaitForPort();
    if (!port) {
        server.join();
        std::fprintf(stderr, "server did not listen: %s\n", serverResult.reason.c_str());
        return 1;
    }
    FloorObserver clientObserver("client");
    const auto start = Clock::now();
    const ExchangeResult result = Client(bad, "127.0.0.1", *port, blockSizeKB, flags, clientObserver);
    const double seconds = Since(start);
    server.join();
    serverObserver.PrintPhases(start);
    if (serverResult.end != ExchangeEnd::Completed) {
        std::fprintf(stderr, "server did not complete: %s\n", serverResult.reason.c_str());
        return 1;
    }
    return Report("client", result, clientObserver, start, seconds);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: engine_floor server FILE PORT [--lock-step] [--threads N]\n"
                 "       engine_floor client FILE ADDRESS PORT BLOCK_KB [--lock-step] [--threads N]\n"
                 "       engine_floor loop GOOD BAD BLOCK_KB [--threads N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The words before the first flag, then the flags.
    std::vector<const char*> words;
    Flags flags;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--lock-step") {
            flags.lockStep = true;
        } else if (arg == "--threads" && i + 1 < argc) {
            flags.threads = std::atoi(argv[++i]);
        } else if (arg.starts_with("--")) {
            return Usage();
        } else {
            words.push_back(argv[i]);
        }
    }
    const auto portOf = [](const char* text) { return static_cast<uint16_t>(std::atoi(text)); };
    const std::string mode = words.empty() ? "" : words[0];
    if (mode == "server" && words.size() == 3) return Server(words[1], portOf(words[2]), flags);
    if (mode == "client" && words.size() == 5) {
        FloorObserver observer("client");
        const auto start = Clock::now();
        const ExchangeResult result =
            Client(words[1], words[2], portOf(words[3]), std::atoi(words[4]), flags, observer);
        return Report("client", result, observer, start, Since(start));
    }
    if (mode == "loop" && words.size() == 4 && !flags.lockStep)
        return Loop(words[1], words[2], std::atoi(words[3]), flags);
    return Usage();
}

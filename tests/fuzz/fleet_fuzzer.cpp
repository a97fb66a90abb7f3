// The many-client server reading what a stranger sends: one fleet on
// loopback for the whole run, and each input a client of its own that sends
// the fuzzer's bytes (the greeting the accepting thread reads, then what its
// exchange reads) and reads until the fleet closes it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "fuzz_checks.h"
#include "socket_layer.h"

namespace {

// The good copy: four full blocks of 1 KB and a short one at 1 KB, as the
// server session's target has it.
constexpr int64_t kGoodBytes = 4 * 1024 + 100;

class Watch final : public ExchangeObserver {
public:
    void OnEvent(const ExchangeEvent& event) override {
        if (event.kind == ExchangeEventKind::ChecksumsDone) listed.store(true);
    }
    std::atomic<bool> listed{false};
};

class Observer final : public FleetObserver {
public:
    void OnEvent(const ExchangeEvent& event) override {
        if (event.kind == ExchangeEventKind::Listening) port.store(static_cast<int>(event.number));
    }
    // One client at a time: one watch serves them all.
    ExchangeObserver& ExchangeBegan(uint64_t, const std::string&) override { return watch; }
    void ExchangeEnded(uint64_t, const ExchangeResult&) override {}
    std::atomic<int> port{0};
    Watch watch;
};

class LoopbackFleet {
public:
    LoopbackFleet() {
        char name[] = "/tmp/mendle-fuzz-fleet-XXXXXX";
        const int fd = mkstemp(name);
        FUZZ_CHECK(fd >= 0);
        m_path = name;
        std::vector<uint8_t> bytes(kGoodBytes);
        uint32_t state = 12345;
        for (uint8_t& byte : bytes) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<uint8_t>(state >> 16);
        }
        FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        m_options.path = m_path;
        m_options.port = 0;
        m_options.bindAddress = ParseIpAddress("127.0.0.1");
        m_options.stop = &m_stop;
        // A stalled client costs a second, not the defaults' minutes.
        m_options.timeout = std::chrono::seconds(1);
        m_options.handshakeTimeout = std::chrono::seconds(1);
        m_thread = std::thread([this] { m_result = RunFleet(m_options, m_observer); });
        for (int i = 0; i < 10000 && m_observer.port.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        FUZZ_CHECK(m_observer.port.load() != 0);
    }
    ~LoopbackFleet() {
        m_stop.Request();
        m_thread.join();
        ::unlink(m_path.c_str());
    }
    uint16_t Port() const { return static_cast<uint16_t>(m_observer.port.load()); }
    Watch& ExchangeWatch() { return m_observer.watch; }

private:
    std::string m_path;
    StopSignal m_stop;
    FleetOptions m_options;
    Observer m_observer;
    FleetResult m_result;
    std::thread m_thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static LoopbackFleet fleet;
    fleet.ExchangeWatch().listed.store(false);
    const SOCKET socket = ConnectWithin("127.0.0.1", fleet.Port(), std::chrono::seconds(10));
    FUZZ_CHECK(socket >= 0);
    // As the session targets do: the sending side closes once all is sent and
    // the exchange's list is made, or the fleet has gone quiet.
    size_t sent = 0;
    bool closed = false;
    int quiet = 0;
    uint8_t sink[65536];
    for (int idle = 0; idle < 60000;) {
        if (!closed && sent == size && (fleet.ExchangeWatch().listed.load() || ++quiet > 10)) {
            ::shutdown(socket, SHUT_WR);
            closed = true;
        }
        pollfd poller{socket, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
        if (::poll(&poller, 1, 1) <= 0) {
            ++idle;
            continue;
        }
        quiet = 0;
        if ((poller.revents & POLLOUT) != 0 && sent < size) {
            const ssize_t wrote = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (wrote > 0) sent += static_cast<size_t>(wrote);
            if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = size;
        }
        if ((poller.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::recv(socket, sink, sizeof sink, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
    }
    CloseSocket(socket);
    return 0;
}

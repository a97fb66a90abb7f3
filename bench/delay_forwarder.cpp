// A longer round trip on loopback, where this kernel has no netem: forwards
// each connection made to 127.0.0.1:listen on to 127.0.0.1:target, holding
// each chunk read for half the round trip in each direction. A timed queue
// per direction delays without throttling: many chunks are in flight at once,
// up to a bounded amount per direction. A peer's close is forwarded as a
// half-close once the bytes before it have gone on.
//
//   delay_forwarder LISTEN_PORT TARGET_PORT RTT_MS [LIFETIME_S]
//
// The connection to the target comes from the client's own address, so that
// the target tells clients apart as it would without the forwarder; a
// thousand may connect at once.
// LISTEN_PORT 0 picks a free port. Prints "port N" once listening, "open"
// for each connection accepted, and for each finished connection "done UP
// DOWN": the payload bytes moved from the connecting side to the target and
// back (as many "done" as "open" lines: every connection has been counted). Exits after LIFETIME_S (default
// 3600) or when signalled.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Past this much queued, a direction stops reading until the queue drains.
constexpr size_t kQueueLimit = size_t{64} << 20;
constexpr size_t kReadChunk = size_t{1} << 20;
// A connection that moves nothing either way for this long is ended.
constexpr int kIdleSeconds = 600;

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the sender's close
};

struct Direction {
    int from = -1;
    int to = -1;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    size_t queued = 0;
    bool stop = false;
    uint64_t moved = 0;
};

struct Connection {
    int client = -1;
    int target = -1;
    Direction up;    // client to target
    Direction down;  // target to client
    Clock::duration half{};
};

void StopBoth(Connection& connection) {
    for (Direction* direction : {&connection.up, &connection.down}) {
        std::lock_guard<std::mutex> guard(direction->lock);
        direction->stop = true;
        direction->changed.notify_all();
    }
    // Wakes a reader blocked in recv.
    shutdown(connection.client, SHUT_RDWR);
    shutdown(connection.target, SHUT_RDWR);
}

void Read(Connection& connection, Direction& direction) {
    std::vector<char> buffer(kReadChunk);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(direction.lock);
            direction.changed.wait(guard, [&] { return direction.stop || direction.queued <= kQueueLimit; });
            if (direction.stop) return;
        }
        const ssize_t got = recv(direction.from, buffer.data(), buffer.size(), 0);
        const auto due = Clock::now() + connection.half;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // idle too long
            StopBoth(connection);
            return;
        }
        std::lock_guard<std::mutex> guard(direction.lock);
        Chunk chunk{due, {}};
        if (got > 0) chunk.bytes.assign(buffer.data(), buffer.data() + got);
        direction.queued += chunk.bytes.size();
        direction.queue.push_back(std::move(chunk));
        direction.changed.notify_all();
        if (got <= 0) return;  // closed (or failed): forwarded as a close
    }
}

bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Ends once the sender's close went on; false when the connection failed.
// Every chunk already due leaves in one send, as a link delivers back to back.
bool Write(Connection& connection, Direction& direction) {
    std::vector<char> out;
    for (;;) {
        bool closed = false;
        out.clear();
        {
            std::unique_lock<std::mutex> guard(direction.lock);
            direction.changed.wait(guard, [&] { return direction.stop || !direction.queue.empty(); });
            if (direction.stop) return false;
            const auto due = direction.queue.front().due;
            while (!direction.stop && Clock::now() < due) direction.changed.wait_until(guard, due);
            if (direction.stop) return false;
            const auto now = Clock::now();
            while (!direction.queue.empty() && direction.queue.front().due <= now &&
                   out.size() < kReadChunk) {
                Chunk& chunk = direction.queue.front();
                closed = chunk.bytes.empty();
                out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
                direction.queue.pop_front();
                if (closed) break;
            }
        }
        if (!out.empty() && !SendAll(direction.to, out.data(), out.size())) {
            StopBoth(connection);
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(direction.lock);
            direction.moved += out.size();
            direction.queued -= out.size();
            direction.changed.notify_all();
        }
        if (closed) {
            shutdown(direction.to, SHUT_WR);
            return true;
        }
    }
}

void Tune(int fd) {
    // The forwarder adds only its delay: no waiting for more to send.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval idle{kIdleSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::mutex g_printLock;

void Serve(int client, int targetPort, Clock::duration half) {
    Connection connection;
    connection.client = client;
    connection.half = half;
    connection.target = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in target = Loopback(targetPort);
    // The target sees each client's own loopback address, as it would without the forwarder.
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    getpeername(client, reinterpret_cast<sockaddr*>(&from), &fromLength);
    from.sin_port = 0;
    if (connection.target < 0 ||
        bind(connection.target, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        connect(connection.target, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (connection.target >= 0) close(connection.target);
        close(client);
        std::lock_guard<std::mutex> guard(g_printLock);
        std::printf("done 0 0\n");
        std::fflush(stdout);
        return;
    }
    Tune(client);
    Tune(connection.target);
    connection.up.from = client;
    connection.up.to = connection.target;
    connection.down.from = connection.target;
    connection.down.to = client;
    std::thread upReader(Read, std::ref(connection), std::ref(connection.up));
    std::thread downReader(Read, std::ref(connection), std::ref(connection.down));
    std::thread downWriter(Write, std::ref(connection), std::ref(connection.down));
    Write(connection, connection.up);
    downWriter.join();
    // Both closes went on (or the connection failed): the readers are done or are woken.
    StopBoth(connection);
    upReader.join();
    downReader.join();
    close(client);
    close(connection.target);
    std::lock_guard<std::mutex> guard(g_printLock);
    std::printf("done %llu %llu\n", static_cast<unsigned long long>(connection.up.moved),
                static_cast<unsigned long long>(connection.down.moved));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: delay_forwarder LISTEN_PORT TARGET_PORT RTT_MS [LIFETIME_S]\n");
        return 2;
    }
    const int listenPort = std::atoi(argv[1]);
    const int targetPort = std::atoi(argv[2]);
    const double rttMs = std::atof(argv[3]);
    const int lifetime = argc > 4 ? std::atoi(argv[4]) : 3600;
    const auto half =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(rttMs / 2));
    alarm(static_cast<unsigned>(lifetime));  // never outlives a forgotten run
    // Chunks leave when due, not up to the default 50 us later; threads inherit it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = Loopback(listenPort);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4096) != 0) {
        std::perror("delay_forwarder: listen");
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("port %d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) {
            if (errno == EINTR) continue;
            std::perror("delay_forwarder: accept");
            return 1;
        }
        {
            std::lock_guard<std::mutex> guard(g_printLock);
            std::printf("open\n");
            std::fflush(stdout);
        }
        std::thread(Serve, client, targetPort, half).detach();
    }
}

// The ceiling of any lock-step transfer on this machine: 1024 bytes one way,
// 3 bytes back, over TCP on loopback with Nagle off, as the paced pieces go.
//
//   ping_pong [rounds]      prints microseconds per round

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Measures the mean round trip between two threads of one process. main listens, starts the echo
// thread that accepts, then connects and waits for the answer to each piece before sending the
// next. Exact repeats send or recv until all n bytes have moved, because TCP may pass on fewer per
// call, and returns false on an error or a closed peer; MSG_NOSIGNAL turns a broken connection
// into an error instead of a SIGPIPE.
bool Exact(int fd, char* data, size_t n, bool sending) {
    while (n > 0) {
        ssize_t r = sending ? send(fd, data, n, MSG_NOSIGNAL) : recv(fd, data, n, 0);
        if (r <= 0) return false;
        data += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
    long rounds = argc > 1 ? std::atol(argv[1]) : 200000;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t length = sizeof address;
    // The port was left 0, so the kernel chose one at bind; connect needs the number read back
    // here.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread echo([&] {
        int fd = accept(listener, nullptr, nullptr);
        NoDelay(fd);
        char piece[1024];
        char ack[3] = {'O', 'K', 0};
        for (long i = 0; i < rounds; ++i) {
            if (!Exact(fd, piece, sizeof piece, false) || !Exact(fd, ack, sizeof ack, true)) break;
        }
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    NoDelay(fd);
    char piece[1024] = {};
    char ack[3];
    // The clock starts once connected, leaving connection set-up out of the figure.
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        if (!Exact(fd, piece, sizeof piece, true) || !Exact(fd, ack, sizeof ack, false)) break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Closing before the join lets an echo thread still waiting in recv see the end of the stream
    // and finish.
    close(fd);
    echo.join();
    close(listener);
    std::printf("%.3f\n", seconds / static_cast<double>(rounds) * 1e6);
    return 0;
}

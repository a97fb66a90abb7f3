#pragma once
// Test doubles for the repair layer: loopback sockets, a peer that speaks the
// repair conversation from its byte layouts with raw POSIX calls (none of our
// codec or socket layer), a recording form, and temporary files.

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchange_session.h"
#include "crc_pass.h"
#include "socket_layer.h"
#include "test_sockets.h"

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// ---- bytes built by hand --------------------------------------------------

// text, then NULs up to width.
inline Bytes Field(const std::string& text, size_t width) {
    // The whole text, then cut or padded: a copy of part of it reads to GCC 12
    // as a write past the vector's end (-Wstringop-overflow) once inlined.
    Bytes bytes(text.begin(), text.end());
    bytes.resize(width, 0);
    return bytes;
}

inline Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

inline uint32_t ZlibCrc(const uint8_t* data, size_t length) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(length)));
}

// Reproducible pseudo-random bytes.
inline Bytes RandomBytes(size_t count, uint32_t seed) {
    Bytes bytes(count);
    uint32_t x = seed | 1u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

// ---- a file cut into blocks, and its damaged twin --------------------------

struct Layout {
    int32_t size;
    int32_t blockBytes;
    int32_t Last() const { return size / blockBytes; }
    int32_t Count() const { return Last() + 1; }
    size_t Start(int32_t i) const { return static_cast<size_t>(i) * static_cast<size_t>(blockBytes); }
    size_t Length(int32_t i) const {
        return i == Last() ? static_cast<size_t>(size) - Start(i) : static_cast<size_t>(blockBytes);
    }
};

// The reference list, little-endian as it travels, from zlib's CRC-32.
inline Bytes WireList(const Bytes& file, const Layout& layout) {
    Bytes list;
    for (int32_t i = 0; i < layout.Count(); ++i) {
        const uint32_t crc = ZlibCrc(file.data() + layout.Start(i), layout.Length(i));
        for (int k = 0; k < 4; ++k) list.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    }
    return list;
}

// The reference list as numbers, for comparing with a list a good copy made.
inline std::vector<uint32_t> ReferenceList(const Bytes& file, int32_t blockBytes) {
    const Layout layout{static_cast<int32_t>(file.size()), blockBytes};
    const Bytes wire = WireList(file, layout);
    std::vector<uint32_t> list(static_cast<size_t>(layout.Count()));
    for (size_t i = 0; i < list.size(); ++i) list[i] = DecodeCrcEntry(wire.data(), i);
    return list;
}

// The whole of path made bytes, in place (the same inode).
inline void Rewrite(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One byte changed in the middle of each listed block.
inline Bytes Damaged(Bytes file, const Layout& layout, const std::vector<int32_t>& blocks) {
    for (int32_t i : blocks) file[layout.Start(i) + layout.Length(i) / 2] ^= 0x5A;
    return file;
}

// Repairs the session tests run on both sides.
struct RepairCase {
    const char* name;
    int32_t size;
    uint16_t blockSizeKB;
    std::vector<int32_t> damaged;  // ascending
    int listAcks;                  // PieceAcks of the checksum list
};

inline const std::vector<RepairCase>& RepairCases() {
    static const std::vector<RepairCase> cases = {
        {"identical copies", 100000, 16, {}, 0},
        {"empty file", 0, 16, {}, 0},
        {"one byte in block 3", 100000, 16, {3}, 0},
        {"last block of 300 bytes", 5 * 16384 + 300, 16, {5}, 0},
        {"last block of 1500 bytes", 3 * 16384 + 1500, 16, {3}, 0},
        {"every block", 4 * 16384 + 700, 16, {0, 1, 2, 3, 4}, 0},
        {"size a multiple of the block", 4 * 16384, 16, {1, 3}, 0},
        {"K = 255", 254 * 1024 + 10, 1, {0, 254}, 0},
        {"K = 256", 255 * 1024 + 10, 1, {255}, 1},
        {"K = 257", 256 * 1024 + 10, 1, {100, 256}, 1},
        {"64 KB blocks", 3 * 65536 + 100, 64, {1, 3}, 0},
        {"1024 KB blocks", 2 * 1048576 + 5000, 1024, {0, 2}, 0},
    };
    return cases;
}

// ---- raw peer I/O ----------------------------------------------------------

inline constexpr auto kPeerWait = 10s;

inline bool PeerSend(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Exactly length bytes, or nothing when the connection ends or kPeerWait passes.
inline std::optional<Bytes> PeerReceive(int fd, size_t length) {
    Bytes bytes(length);
    size_t done = 0;
    while (done < length) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPeerWait).count())) <= 0)
            return std::nullopt;
        const ssize_t got = ::recv(fd, bytes.data() + done, length - done, 0);
        if (got <= 0) return std::nullopt;
        done += static_cast<size_t>(got);
    }
    return bytes;
}

// Bytes that arrived before the connection closed; nothing when it stayed open
// past kPeerWait.
inline std::optional<size_t> BytesBeforeClose(int fd) {
    size_t extra = 0;
    uint8_t sink[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPeerWait).count())) <= 0)
            return std::nullopt;
        const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
        if (got <= 0) return extra;
        extra += static_cast<size_t>(got);
    }
}

// Receives a paced payload, answering each full piece with the ack for that
// piece (its number from 0); counts the acks.
inline std::optional<Bytes> PeerPacedReceive(int fd, size_t length, int* acks = nullptr,
                                             const std::function<Bytes(int)>& ackFor = {}) {
    Bytes payload;
    int sent = 0;
    for (size_t at = 0; at < length;) {
        const size_t piece = std::min<size_t>(1024, length - at);
        auto bytes = PeerReceive(fd, piece);
        if (!bytes) return std::nullopt;
        payload.insert(payload.end(), bytes->begin(), bytes->end());
        at += piece;
        if (piece == 1024) {
            if (!PeerSend(fd, ackFor ? ackFor(sent) : Field("OK", 3))) return std::nullopt;
            ++sent;
        }
    }
    if (acks) *acks = sent;
    return payload;
}

// Sends a paced payload, waiting for an "OK" ack after each full piece; false
// when an ack is missing or wrong.
inline bool PeerPacedSend(int fd, const uint8_t* data, size_t length, int* acks = nullptr) {
    int received = 0;
    for (size_t at = 0; at < length;) {
        const size_t piece = std::min<size_t>(1024, length - at);
        if (!PeerSend(fd, Bytes(data + at, data + at + piece))) return false;
        at += piece;
        if (piece == 1024) {
            auto ack = PeerReceive(fd, 3);
            if (!ack || *ack != Field("OK", 3)) return false;
            ++received;
        }
    }
    if (acks) *acks = received;
    return true;
}

// 32-bit big-endian size, then 16-bit big-endian KB.
inline Bytes AnnounceBytes(int32_t size, uint16_t blockSizeKB) {
    const auto s = static_cast<uint32_t>(size);
    return {static_cast<uint8_t>(s >> 24),          static_cast<uint8_t>(s >> 16),
            static_cast<uint8_t>(s >> 8),           static_cast<uint8_t>(s),
            static_cast<uint8_t>(blockSizeKB >> 8), static_cast<uint8_t>(blockSizeKB)};
}

// ---- loopback sockets ------------------------------------------------------

// Closes a raw descriptor at scope end.
struct RawSocket {
    int fd = -1;
    explicit RawSocket(int descriptor) : fd(descriptor) {}
    ~RawSocket() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
};

// A raw listener on 127.0.0.1 at a port the system picks.
struct LoopbackListener {
    int fd = -1;
    uint16_t port = 0;

    LoopbackListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0)
            ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(fd); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
};

// The peer's own small writes must not wait for delayed acknowledgements either.
inline int WithNoDelay(int fd) {
    int on = 1;
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

inline int RawConnect(uint16_t port) {
    const int fd = WithNoDelay(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connected pair on loopback: ours accepted by AcceptConnection, the peer raw.
struct AcceptedPair {
    LoopbackListener listener;
    RawSocket peer{RawConnect(listener.port)};
    SOCKET ours = AcceptConnection(listener.fd);
    ~AcceptedPair() { CloseSocket(ours); }
};

// One connection from the listener, or -1 when none comes within kPeerWait.
inline int RawAccept(int listening) {
    pollfd entry{listening, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPeerWait).count())) <= 0) return -1;
    return WithNoDelay(::accept(listening, nullptr, nullptr));
}

// ---- recording form ---------------------------------------------------------

// Every event of the session, in order, as text; progress as the last
// figures of each run of reports of one phase ("progress transfer 3/5").
class RecordingUi final : public ExchangeObserver {
public:
    void OnEvent(const ExchangeEvent& event) override {
        switch (event.kind) {
            case ExchangeEventKind::FileAnnounced:
                Add("announced " + std::to_string(event.number) + " " + std::to_string(event.blockSizeKB));
                break;
            case ExchangeEventKind::SizesAgreed: Add("segments " + std::to_string(event.number)); break;
            case ExchangeEventKind::PhaseBegan:
                if (event.phase == ExchangePhase::Transfer)
                    Add("phase transfer " + std::to_string(event.number));
                if (event.phase == ExchangePhase::Checksums) Add("phase checksums");
                if (event.phase == ExchangePhase::Closing) Add("phase closing");
                break;
            case ExchangeEventKind::ShortFile: Add("short file"); break;
            case ExchangeEventKind::ChecksumsDone: Add("checksums done"); break;
            case ExchangeEventKind::OddReady: Add("odd ready " + event.text); break;
            case ExchangeEventKind::OddAck: Add("odd ack " + event.text); break;
            case ExchangeEventKind::Counted: Add("counted " + std::to_string(event.number)); break;
            case ExchangeEventKind::ListReady: Add("list " + std::to_string(event.blockSizeKB)); break;
            default: Add("event " + std::to_string(static_cast<int>(event.kind))); break;
        }
    }
    void OnProgress(const ExchangeProgress& progress) override {
        const std::string name = progress.phase == ExchangePhase::Transfer ? "transfer" : "checksums";
        const std::string text = "progress " + name + " " + std::to_string(progress.blocksDone) + "/" +
                                 std::to_string(progress.blocksTotal);
        ++m_progressReports;
        m_lastProgress = progress;
        std::lock_guard lock(m_mutex);
        if (!m_events.empty() && m_events.back().rfind("progress " + name + " ", 0) == 0) {
            m_events.back() = text;
        } else {
            m_events.push_back(text);
        }
    }

    std::vector<std::string> m_events;
    int m_progressReports = 0;
    ExchangeProgress m_lastProgress;

private:
    void Add(std::string text) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(text));
    }
    std::mutex m_mutex;
};

// The events of a checksum pass and of a transfer of count blocks.
inline std::vector<std::string> ChecksumEvents(int32_t blockCount) {
    const std::string k = std::to_string(blockCount);
    return {"segments " + k, "phase checksums", "progress checksums " + k + "/" + k, "checksums done"};
}
inline std::vector<std::string> TransferEvents(int32_t count) {
    const std::string d = std::to_string(count);
    return {"phase transfer " + d, "progress transfer " + d + "/" + d};
}
inline std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// ---- temporary files -------------------------------------------------------

class TempFile {
public:
    // Made new, never taken over: a name left by another run (another user's
    // too, whose process had this id) is passed by for the next.
    explicit TempFile(const Bytes& contents) {
        static std::atomic<int> counter{0};
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
            m_path = std::filesystem::temp_directory_path() /
                     ("mendle_repair_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
            fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        EXPECT_GE(fd, 0) << m_path;
        if (fd < 0) return;
        m_made = true;
        size_t done = 0;
        while (done < contents.size()) {
            const ssize_t wrote = ::write(fd, contents.data() + done, contents.size() - done);
            if (wrote <= 0) break;
            done += static_cast<size_t>(wrote);
        }
        EXPECT_EQ(done, contents.size()) << m_path;
        ::close(fd);
    }
    ~TempFile() {
        if (m_file) std::fclose(m_file);
        if (m_made) std::filesystem::remove(m_path);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    FILE* Open(const char* mode) {
        m_file = std::fopen(m_path.c_str(), mode);
        EXPECT_NE(m_file, nullptr);
        return m_file;
    }
    void Close() {
        if (m_file) std::fclose(m_file);
        m_file = nullptr;
    }
    Bytes Contents() const {
        std::ifstream in(m_path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    FILE* File() const { return m_file; }
    std::string Path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
    bool m_made = false;
    FILE* m_file = nullptr;
};

// ---- a session on a thread of its own ----------------------------------------

// Runs a session on its own thread; when it returns, its socket is shut down as
// the caller would close it, so the peer sees the end. Finish waits a bounded
// time, then ends a session that hangs by shutting its socket down.
template <typename Result>
class SessionThread {
public:
    SessionThread(SOCKET socket, std::function<Result(SOCKET)> session) : m_socket(socket) {
        m_result = std::async(std::launch::async, [socket, session = std::move(session)] {
            Result result = session(socket);
            ShutdownSocket(socket);
            return result;
        });
    }
    ~SessionThread() {
        if (m_result.valid()) Finish();
        CloseSocket(m_socket);
    }
    SessionThread(const SessionThread&) = delete;
    SessionThread& operator=(const SessionThread&) = delete;

    Result Finish() {
        if (m_result.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end";
            ShutdownSocket(m_socket);
        }
        return m_result.get();
    }

private:
    SOCKET m_socket;
    std::future<Result> m_result;
};

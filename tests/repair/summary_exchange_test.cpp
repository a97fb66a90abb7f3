// The summary exchange over loopback, one pair of files: repairs of every
// shape of damage, a summary too short to decode, servers that lie, and old
// servers that the client falls back from on its own.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "crc_forge.h"
#include "engine.h"
#include "exchange_steps.h"
#include "repair_test_support.h"

namespace {

constexpr uint16_t kKB = 1;
const Layout kLayout{1024 * 1024 + 300, 1024};  // n = 1025 blocks

enum class Server {
    Mendle,          // our server session, answering whatever is offered
    LyingBytes,      // ours, but block 3's bytes are not those its hash names
    LyingHash,       // ours, but block 9's hash lies past the bytes the summary carries
    Nover,           // answers the first offer "NOVER" and closes, then ours
    NoverThenGone,   // answers the first offer "NOVER", having stopped listening
    ResetAtOffer,    // resets the first connection at the offer, then ours
    StrictOld,       // knows only "1.0006 ", strict lock-step, from the byte layouts
    StrictOldAhead,  // the same, sending its list and the count's ack before "RDY"
};

// The good copy as our server session reads it, with the lie asked for.
class LyingCopy final : public GoodCopySource {
public:
    LyingCopy(const std::string& path, Server lie) : m_fd(::open(path.c_str(), O_RDONLY)), m_lie(lie) {}
    ~LyingCopy() override { ::close(m_fd); }
    LyingCopy(const LyingCopy&) = delete;
    LyingCopy& operator=(const LyingCopy&) = delete;

    std::shared_ptr<const std::vector<uint32_t>> ListOf(const BlockLayout& layout, ExchangeReport&) override {
        PassOptions options;
        options.strongHashes = true;
        CrcPass pass(m_fd, 0, layout.fileSize, layout.blockBytes, options);
        if (!pass.Wait().complete) return nullptr;
        m_hashes = std::make_shared<std::vector<StrongHash>>(std::move(pass.StrongHashes()));
        if (m_lie == Server::LyingHash) (*m_hashes)[9][31] ^= 1;
        return std::make_shared<std::vector<uint32_t>>(std::move(pass.Crcs()));
    }
    std::shared_ptr<const std::vector<StrongHash>> HashesOf(const BlockLayout&) override { return m_hashes; }
    bool ReadBlock(const BlockLayout& layout, int64_t index, uint8_t* buffer) override {
        const auto length = static_cast<size_t>(layout.LengthOf(index));
        if (::pread(m_fd, buffer, length, static_cast<off_t>(layout.StartOf(index))) !=
            static_cast<ssize_t>(length))
            return false;
        if (m_lie == Server::LyingBytes && index == 3) buffer[0] ^= 1;
        return true;
    }

private:
    int m_fd;
    Server m_lie;
    std::shared_ptr<std::vector<StrongHash>> m_hashes;
};

// A server that knows only "1.0006 ", reading exact lengths: each message
// after the whole previous one; ahead, its list and the count's ack go
// before it reads "RDY", as the protocol allows.
std::string StrictOldServer(int fd, const Bytes& good, bool ahead) {
    const auto offer = PeerReceive(fd, 8);
    if (!offer) return "no offer";
    if (*offer != Field("1.0006 ", 8)) {
        PeerSend(fd, Field("NOVER", 6));
        return "refused";
    }
    PeerSend(fd, Field("OKVER", 6));
    if (PeerReceive(fd, 6) != AnnounceBytes(kLayout.size, kKB)) return "bad announce";
    PeerSend(fd, Field("OKFIL", 6));
    const Bytes list = WireList(good, kLayout);
    const size_t listAcks = list.size() / 1024;
    if (ahead) {
        PeerSend(fd, Concat(list, Field("OK", 3)));
        if (PeerReceive(fd, 4) != Field("RDY", 4)) return "no ready signal";
        for (size_t ack = 0; ack < listAcks; ++ack) {
            if (PeerReceive(fd, 3) != Field("OK", 3)) return "no list ack";
        }
    } else {
        if (PeerReceive(fd, 4) != Field("RDY", 4)) return "no ready signal";
        if (!PeerPacedSend(fd, list.data(), list.size())) return "list";
    }
    const auto count = PeerReceive(fd, 30);
    if (!count) return "no count";
    const int d = std::atoi(reinterpret_cast<const char*>(count->data()));
    if (!ahead) PeerSend(fd, Field("OK", 3));
    for (int k = 0; k < d; ++k) {
        const auto request = PeerReceive(fd, 30);
        if (!request) return "no request";
        const int index = std::atoi(reinterpret_cast<const char*>(request->data()));
        if (!PeerPacedSend(fd, good.data() + kLayout.Start(index), kLayout.Length(index))) return "block";
    }
    return PeerReceive(fd, 3) == Field("-1", 3) ? "completed" : "no end marker";
}

// Serves connections connections on listener as server says; what each was offered.
std::vector<std::string> Serve(LoopbackListener& listener, Server server, int connections,
                               const std::string& goodPath, const Bytes& good) {
    std::vector<std::string> offers;
    for (int connection = 0; connection < connections; ++connection) {
        RawSocket peer(RawAccept(listener.fd));
        if (peer.fd < 0) break;
        const bool first = connection == 0;
        if (server == Server::NoverThenGone) {
            const auto offer = PeerReceive(peer.fd, 8);
            offers.push_back(offer ? TextOf(offer->data(), 8) : "");
            // Gone before its answer, so that the client's next connect is refused.
            ::close(listener.fd);
            listener.fd = -1;
            PeerSend(peer.fd, Field("NOVER", 6));
            offers.push_back("gone");
            break;
        }
        if (first && (server == Server::Nover || server == Server::ResetAtOffer)) {
            const auto offer = PeerReceive(peer.fd, 8);
            offers.push_back(offer ? TextOf(offer->data(), 8) : "");
            if (server == Server::Nover) {
                PeerSend(peer.fd, Field("NOVER", 6));
            } else {
                const linger reset{1, 0};
                ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            continue;
        }
        if (server == Server::StrictOld || server == Server::StrictOldAhead) {
            const std::string end = StrictOldServer(peer.fd, good, server == Server::StrictOldAhead);
            offers.push_back(end);
            continue;
        }
        RecordingUi ui;
        ServerResult served;
        const int fd = peer.fd;
        peer.fd = -1;  // the session's, closed below
        if (server == Server::LyingBytes || server == Server::LyingHash) {
            LyingCopy copy(goodPath, server);
            served = RunServerExchange(fd, copy, kLayout.size, ui, false, WaitingAtMost(10s));
        } else {
            FILE* file = std::fopen(goodPath.c_str(), "rb");
            served = RunServerExchange(fd, file, kLayout.size, ui, false, nullptr, 0, WaitingAtMost(10s));
            std::fclose(file);
        }
        CloseSocket(fd);
        offers.push_back(served.peerVersion);
    }
    return offers;
}

std::vector<int32_t> Scattered() {
    return {3, 97, 250, 251, 512, 700, 888, 1000, 1023, 1024};
}
std::vector<int32_t> BlockRun(int32_t from, int32_t count) {
    std::vector<int32_t> blocks;
    for (int32_t i = from; i < from + count; ++i) blocks.push_back(i);
    return blocks;
}

}  // namespace

TEST(SummaryExchange, RepairsEveryShapeOfDamageAndFallsBackFromOldServers) {
    const Bytes good = RandomBytes(static_cast<size_t>(kLayout.size), 71);
    TempFile goodFile(good);
    struct Row {
        const char* name;
        std::vector<int32_t> damaged;
        bool forged;  // block 7 changed so that its CRC-32 holds
        Server server;
        RepairProtocol protocol;
        bool lockStep;
        uint32_t firstSymbols;
        ExchangeEnd end;
        bool repaired;  // else every block but what was fetched whole and checked is as it was
        std::vector<std::string> offers;
        bool more;      // symbols beyond the first asked for
        bool hashList;  // the hash list asked for
    };
    const std::string summary("3.0000 ");
    const std::string flat("1.0006 ");
    const RepairProtocol automatic = RepairProtocol::Auto;
    const std::vector<Row> rows = {
        {"identical",
         {},
         false,
         Server::Mendle,
         automatic,
         false,
         240,
         ExchangeEnd::Completed,
         true,
         {summary},
         false,
         false},
        {"one block",
         {500},
         false,
         Server::Mendle,
         automatic,
         false,
         240,
         ExchangeEnd::Completed,
         true,
         {summary},
         false,
         false},
        {"scattered blocks",
         Scattered(),
         false,
         Server::Mendle,
         automatic,
         false,
         240,
         ExchangeEnd::Completed,
         true,
         {summary},
         false,
         false},
        {"a run",
         BlockRun(600, 40),
         false,
         Server::Mendle,
         automatic,
         false,
         240,
         ExchangeEnd::Completed,
         true,
         {summary},
         false,
         false},
        // The first symbols tell that no summary could cost less than the hash list: it comes next.
        {"every block",
         BlockRun(0, 1025),
         false,
         Server::Mendle,
         automatic,
         false,
         240,
         ExchangeEnd::Completed,
         true,
         {summary},
         false,
         true},
        {"a block forged to keep its CRC-32",
         {},
         true,
         Server::Mendle,
         automatic,
         false,
         240,
         ExchangeEnd::Completed,
         true,
         {summary},
         false,
         false},
        {"a summary too short to decode",
         Scattered(),
         false,
         Server::Mendle,
         RepairProtocol::Summary,
         false,
         4,
         ExchangeEnd::Completed,
         true,
         {summary},
         true,
         false},
        {"every block from one symbol",
         BlockRun(0, 1025),
         false,
         Server::Mendle,
         RepairProtocol::Summary,
         false,
         1,
         ExchangeEnd::Completed,
         true,
         {summary},
         true,
         true},
        {"block bytes that fail their hash",
         Scattered(),
         false,
         Server::LyingBytes,
         automatic,
         false,
         240,
         ExchangeEnd::BlockMismatch,
         false,
         {summary},
         false,
         false},
        {"a hash that lies past the summary",
         {},
         false,
         Server::LyingHash,
         automatic,
         false,
         240,
         ExchangeEnd::RootMismatch,
         false,
         {summary},
         false,
         false},
        {"a server that answers NOVER",
         Scattered(),
         false,
         Server::Nover,
         automatic,
         false,
         240,
         ExchangeEnd::Completed,
         true,
         {summary, flat},
         false,
         false},
        {"a server that answers NOVER and takes no more connections",
         Scattered(),
         false,
         Server::NoverThenGone,
         automatic,
         false,
         240,
         ExchangeEnd::CannotConnect,
         false,
         {summary, "gone"},
         false,
         false},
        {"a server that resets at the offer",
         Scattered(),
         false,
         Server::ResetAtOffer,
         automatic,
         false,
         240,
         ExchangeEnd::Completed,
         true,
         {summary, flat},
         false,
         false},
        {"a strict old server",
         Scattered(),
         false,
         Server::StrictOld,
         automatic,
         false,
         240,
         ExchangeEnd::Completed,
         true,
         {"refused", "completed"},
         false,
         false},
        {"a strict old server that sends ahead",
         Scattered(),
         false,
         Server::StrictOldAhead,
         automatic,
         false,
         240,
         ExchangeEnd::Completed,
         true,
         {"refused", "completed"},
         false,
         false},
        {"--lock-step",
         Scattered(),
         false,
         Server::StrictOld,
         automatic,
         true,
         240,
         ExchangeEnd::Completed,
         true,
         {"completed"},
         false,
         false},
        {"--protocol summary with a server that answers NOVER",
         Scattered(),
         false,
         Server::Nover,
         RepairProtocol::Summary,
         false,
         240,
         ExchangeEnd::VersionStop,
         false,
         {summary},
         false,
         false},
    };
    for (const auto& [name, damagedBlocks, forged, server, protocol, lockStep, firstSymbols, end, repaired,
                      offers, more, hashList] : rows) {
        SCOPED_TRACE(name);
        Bytes damaged = Damaged(good, kLayout, damagedBlocks);
        if (forged) ForgeKeepingCrc(damaged.data() + kLayout.Start(7), kLayout.Length(7), 100);
        TempFile damagedFile(damaged);
        LoopbackListener listener;
        auto served = std::async(std::launch::async, [&, server = server, count = offers.size()] {
            return Serve(listener, server, static_cast<int>(count), goodFile.Path(), good);
        });
        RepairOptions options;
        options.path = damagedFile.Path();
        options.address = "127.0.0.1";
        options.port = listener.port;
        options.blockSizeKB = kKB;
        options.protocol = protocol;
        options.lockStep = lockStep;
        options.firstSymbols = firstSymbols;
        options.timeout = 10s;
        RecordingUi ui;
        const ExchangeResult result = RunRepair(options, ui);
        EXPECT_EQ(result.end, end) << result.reason;
        EXPECT_EQ(served.get(), offers);
        const Bytes after = damagedFile.Contents();
        if (repaired) {
            EXPECT_TRUE(after == good) << "the copy was not repaired";
        } else {
            // Whatever was written is the good copy's own bytes; the rest is as it was.
            for (int32_t i = 0; i < kLayout.Count(); ++i) {
                const Bytes block(
                    after.begin() + static_cast<ptrdiff_t>(kLayout.Start(i)),
                    after.begin() + static_cast<ptrdiff_t>(kLayout.Start(i) + kLayout.Length(i)));
                const auto at = [&](const Bytes& file) {
                    return Bytes(file.begin() + static_cast<ptrdiff_t>(kLayout.Start(i)),
                                 file.begin() + static_cast<ptrdiff_t>(kLayout.Start(i) + kLayout.Length(i)));
                };
                EXPECT_TRUE(block == at(good) || block == at(damaged)) << "block " << i;
                if (server == Server::LyingBytes && i == 3) {
                    EXPECT_TRUE(block == at(damaged)) << "block 3";
                }
            }
        }
        const bool spoke = offers.back() == summary;
        EXPECT_EQ(result.summary, spoke);
        EXPECT_EQ(result.fellBack, offers.size() == 2);
        EXPECT_EQ(result.summarySymbols > firstSymbols, more);
        EXPECT_EQ(result.hashList, hashList);
        if (end == ExchangeEnd::Completed && spoke) {
            EXPECT_EQ(result.rootCheck, RootCheck::Matched);
            EXPECT_EQ(result.differing, static_cast<int32_t>(damagedBlocks.size()) + (forged ? 1 : 0));
        }
        if (end == ExchangeEnd::CannotConnect) {
            EXPECT_NE(result.reason.find("Connection refused"), std::string::npos) << result.reason;
        }
        if (end == ExchangeEnd::RootMismatch) {
            EXPECT_EQ(result.rootCheck, RootCheck::Mismatched);
            EXPECT_EQ(result.cause, FailureCause::RootMismatch);
        }
    }
}

// Writes the seeds of the fuzz corpus that our own writers make (valid ones,
// and lists of block sizes a reader refuses): fuzz_seeds <corpus folder>, one
// folder per target inside it. The other edge cases beside them in the corpus
// were written by hand.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "crc32.h"
#include "list_compute.h"
#include "list_file.h"
#include "wire_messages.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::filesystem::path g_root;

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::filesystem::path folder = g_root / target;
    std::filesystem::create_directories(folder);
    FILE* file = std::fopen((folder / name).c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fclose(file) != 0) {
        std::perror(name.c_str());
        std::exit(1);
    }
}

void Append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}
template <size_t N>
void Append(Bytes& to, const std::array<uint8_t, N>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}
uint32_t CrcOf(const Bytes& bytes, size_t start, size_t length) {
    return ~CrcKernelStep(kCrcInitial, bytes.data() + start, length);
}

// The session targets' copies: five blocks of 1 KB, the last one of 100 bytes.
constexpr size_t kFileBytes = 4 * 1024 + 100;

void Lists() {
    for (const auto& [name, fileSize, blockBytes] :
         {std::tuple{"three-blocks", int64_t{3000}, 1024}, std::tuple{"empty-file", int64_t{0}, 1024},
          std::tuple{"largest-blocks", int64_t{3 << 20} + 1, 1 << 20},
          std::tuple{"one-byte-blocks", int64_t{5}, 1}}) {
        ListFile list;
        list.fileSize = fileSize;
        list.blockBytes = blockBytes;
        list.fileSha.fill(0x5a);
        for (int64_t i = 0; i < ListBlockCount(fileSize, blockBytes); ++i) {
            BlockEntry entry;
            entry.crc = static_cast<uint32_t>(0x01020304 * (i + 1));
            entry.sha.fill(static_cast<uint8_t>(i));
            list.blocks.push_back(entry);
        }
        Write("list_file_fuzzer", name, EncodeList(list));
        // As --publish writes it: the root and the symbols before the entries.
        AddSummary(list);
        Write("list_file_fuzzer", std::string(name) + "-summary", EncodeList(list));
    }
}

void WireMessages() {
    const VersionOffer offer = EncodeVersionOffer(g_versionText);
    Write("wire_messages_fuzzer", "version-offer", Bytes(offer.begin(), offer.end()));
    const NumberField count = EncodeNumberField(42);
    Write("wire_messages_fuzzer", "number-field", Bytes(count.begin(), count.end()));
    const LargeFileAnnounce large = EncodeLargeFileAnnounce(int64_t{3} << 31, 64);
    Write("wire_messages_fuzzer", "large-announce", Bytes(large.begin(), large.end()));
    const Ack end = EncodeEndMarker();
    Write("wire_messages_fuzzer", "end-marker", Bytes(end.begin(), end.end()));
}

// A client's bytes serve the one-shot server's session and the fleet alike.
void WriteClientStream(const std::string& name, const Bytes& bytes) {
    Write("server_session_fuzzer", name, bytes);
    Write("fleet_fuzzer", name, bytes);
}

// What a client sends our server for a copy of kFileBytes at 1 KB: the
// handshake, the ready signal, and a count with its requests.
void ServerSessions() {
    const auto handshake = [](const char* version) {
        Bytes out;
        Append(out, EncodeVersionOffer(version));
        Append(out, EncodeFileAnnounce(static_cast<int32_t>(kFileBytes), 1));
        Append(out, EncodeReadySignal());
        return out;
    };
    Bytes none = handshake(g_versionText);
    Append(none, EncodeNumberField(0));
    WriteClientStream("identical", none);

    Bytes two = handshake(g_versionText);
    Append(two, EncodeNumberField(2));
    Append(two, EncodeNumberField(1));
    Append(two, EncodeAck());  // block 1 is one full piece
    Append(two, EncodeNumberField(4));
    Append(two, EncodeEndMarker());
    WriteClientStream("two-blocks", two);

    Bytes refused;
    Append(refused, EncodeVersionOffer(g_largeVersionText));
    WriteClientStream("large-offer", refused);
}

// What our server sends a client whose copy differs in blocks 1 and 4.
void ClientSessions() {
    Bytes damaged(kFileBytes);
    for (size_t i = 0; i < damaged.size(); ++i) damaged[i] = static_cast<uint8_t>(i * 7);
    Bytes good = damaged;
    good[1024 + 10] ^= 0xff;
    good[4 * 1024 + 3] ^= 0xff;
    std::vector<uint32_t> crcs;
    for (size_t start = 0; start < kFileBytes; start += 1024) {
        crcs.push_back(CrcOf(good, start, std::min<size_t>(1024, kFileBytes - start)));
    }
    Bytes out;
    Append(out, EncodeVerdict(kVersionOk));
    Append(out, EncodeVerdict(kFileOk));
    Append(out, EncodeCrcList(crcs));
    Append(out, EncodeAck());  // the count's
    Append(out, Bytes(good.begin() + 1024, good.begin() + 2048));
    Append(out, Bytes(good.begin() + 4096, good.end()));
    Write("client_session_fuzzer", "two-blocks", out);

    Bytes refused;
    Append(refused, EncodeVerdict(kVersionOk));
    Append(refused, EncodeVerdict(kFileNo));
    Write("client_session_fuzzer", "size-refused", refused);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <corpus folder>\n");
        return 2;
    }
    g_root = argv[1];
    Lists();
    WireMessages();
    ServerSessions();
    ClientSessions();
    return 0;
}

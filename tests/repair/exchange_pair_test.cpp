/*
 * Runs both halves of one repair against each other on a real socket pair and checks that their
 * reports agree. For each block size, a good file and a copy with some bytes flipped go to a
 * server and a client that share nothing but the connection. The results are collected from both
 * threads before the first check, and the client's file must end up equal to the good one.
 */
#include <gtest/gtest.h>

#include "exchange_session.h"
#include "repair_test_support.h"

// Our client repairs a damaged copy from our server, each on its own thread,
// over loopback.
TEST(ExchangePair, ClientRepairsTheDamagedCopyFromTheServer) {
    struct Case {
        int32_t blockSizeKB;
        std::vector<size_t> damagedBytes;  // offsets changed in the client's copy
        int32_t differing;
    };
    constexpr size_t kSize = 3 * 1048576 + 777;
    // The last number counts blocks, not bytes. At 1 KB, offsets 0 and 1 share block 0, 5000 lies
    // in block 4 and the last byte in block 3072, so 3. At 16 KB, 16383 and 16384 fall on two
    // sides of a border and count twice.
    const Case cases[] = {
        {1, {0, 1, 5000, kSize - 1}, 3},
        {16, {16383, 16384, 1048576, kSize - 700}, 4},
        {1024, {10, 2 * 1048576, kSize - 1}, 3},
        {64, {}, 0},
    };
    const Bytes good = RandomBytes(kSize, 21);
    for (const auto& [blockSizeKB, damagedBytes, differing] : cases) {
        SCOPED_TRACE(blockSizeKB);
        Bytes damaged = good;
        for (size_t offset : damagedBytes) damaged[offset] ^= 0xFF;
        TempFile serverFile(good);
        TempFile clientFile(damaged);
        FILE* serverStream = serverFile.Open("rb");
        FILE* clientStream = clientFile.Open("rb+");
        RecordingUi serverUi;
        RecordingUi clientUi;

        LoopbackListener listener;
        // One thread can connect first and accept afterwards, because the listening socket's queue
        // completes the connection.
        const SOCKET connected = ConnectToServer("127.0.0.1", listener.port);
        ASSERT_NE(connected, INVALID_SOCKET);
        const SOCKET accepted = AcceptConnection(listener.fd);
        ASSERT_NE(accepted, INVALID_SOCKET);
        SessionThread<ServerResult> server(accepted, [&](SOCKET socket) {
            return RunServerExchange(socket, serverStream, static_cast<int32_t>(kSize), serverUi, false,
                                     nullptr, 0, WaitingAtMost(30s));
        });
        SessionThread<ClientResult> client(connected, [&](SOCKET socket) {
            return RunClientExchange(socket, clientStream, static_cast<int32_t>(kSize), blockSizeKB, clientUi,
                                     false, nullptr, false, WaitingAtMost(30s));
        });

        const ClientResult clientResult = client.Finish();
        const ServerResult serverResult = server.Finish();
        EXPECT_EQ(clientResult.end, ExchangeEnd::Completed);
        EXPECT_EQ(serverResult.end, ExchangeEnd::Completed);
        EXPECT_EQ(serverResult.blockSizeKB, blockSizeKB);
        EXPECT_EQ(clientResult.differing, differing);
        EXPECT_EQ(clientResult.written, differing);
        clientFile.Close();
        EXPECT_TRUE(clientFile.Contents() == good) << "the repaired copy differs from the good one";
    }
}

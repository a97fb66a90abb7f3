// The mode radios and the start command on the real form, with the workers
// talking over loopback to a peer session running on a thread of the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProgressBar>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "exchange_control.h"
#include "exchange_session.h"
#include "form_test_support.h"
#include "quiet_peer.h"
#include "gui_bridge.h"
#include "publish.h"
#include "crc_pass.h"
#include "app_globals.h"
#include "socket_layer.h"
#include "test_files.h"
#include "test_sockets.h"

namespace fs = std::filesystem;

namespace {

// A server that knows only the 32-bit form, by hand: it answers the version
// offer of its one client with "NOVER" and keeps the 8 bytes offered.
class VersionRefuser {
public:
    // The body closes the listening socket first; then m_offer goes, and a future from std::async
    // that Offer() has not emptied waits there for its thread to end.
    ~VersionRefuser() {
        if (m_listening >= 0) close(m_listening);
    }
    // Binds to loopback and starts the answering thread. On a failed bind it returns false with no
    // thread started, so Offer() may be called only after a true result.
    bool Listen(int port) {
        m_listening = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        // Lets the bind succeed while an earlier connection on the same port still lingers in
        // TIME_WAIT.
        setsockopt(m_listening, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(m_listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        // Listening starts before the thread does, so a client that connects right after Listen()
        // returns is queued by the system even if the thread has not reached accept() yet.
        listen(m_listening, 1);
        // A client that offered the summary exchange first connects once more with the exchange of
        // lists; the last offer is the one kept.
        m_offer = std::async(std::launch::async, [fd = m_listening] {
            std::string last;
            for (int connection = 0; connection < 2; ++connection) {
                pollfd waiting{fd, POLLIN, 0};
                // Bounded waits keep a test from hanging: 30 seconds for the first client, 10 for
                // a second connection. On a timeout the loop ends with what was kept so far, an
                // empty string if nobody came.
                if (poll(&waiting, 1, connection == 0 ? 30000 : 10000) <= 0) break;
                int s = accept(fd, nullptr, nullptr);
                char offer[8] = {};
                // MSG_WAITALL asks for the full 8 bytes even if they arrive in pieces; after a
                // short read the rest of offer stays zero.
                recv(s, offer, sizeof offer, MSG_WAITALL);
                // Six bytes are the five letters and the closing NUL. MSG_NOSIGNAL turns a write
                // to a client that has gone into an error instead of a SIGPIPE that would end the
                // test process.
                send(s, "NOVER", 6, MSG_NOSIGNAL);
                char rest[16];
                // Reads on until the client closes its side. Closing with unread bytes would make
                // TCP send a reset, which could cost the client the answer before it has read it.
                while (recv(s, rest, sizeof rest, 0) > 0) {
                }
                close(s);
                // The explicit length keeps the closing NUL, which is part of the 8 bytes offered.
                last.assign(offer, 8);
                // Only an offer of "3.0000 " earns a second round. A client that opens with
                // "1.0006 " is done after one connection; one that falls back to it has its first
                // offer overwritten here.
                if (last != std::string("3.0000 \0", 8)) break;
            }
            return last;
        });
        return true;
    }
    // Blocks until the thread has finished with its client. get() empties the future, so this
    // works once per object.
    std::string Offer() { return m_offer.get(); }

private:
    int m_listening = -1;
    std::future<std::string> m_offer;
};

// Gives each test a directory of its own, made before it and removed with its contents after it,
// and the steps the tests share: filling in the form and waiting for the worker. The process id in
// the name keeps test processes that run side by side out of each other's files.
class StartCommand : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("mendle_start_" + std::to_string(getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Sets the texts as given, with no check of the port, so that cases can enter -1 or 10001. The
    // block size is left alone; tests that need a certain one set it themselves.
    void Fill(CMendleDlg& dlg, const std::string& file, const std::string& address, int port) {
        Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(file));
        Edit(dlg, IDC_ADDRESS)->setText(QString::fromStdString(address));
        Edit(dlg, IDC_PORT)->setText(QString::number(port));
    }

    // False means the worker was still running after 30 seconds. Callers put it in ASSERT_TRUE, so
    // that they do not go on to read files and texts the worker may still change; inside a lambda
    // that leaves just the lambda.
    bool WaitForWorker() {
        return WaitUntil([] { return !exchange_control::Running(); }, 30000);
    }

    fs::path m_dir;
};

}  // namespace

// Goes to server mode and back, so the client half also proves that the address, the block size
// and its arrows are enabled again after having been disabled. The server needs neither: clients
// come to it, and the block size is theirs.
TEST_F(StartCommand, RadiosSetTheModeTheCaptionAndTheEdits) {
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        Click(dlg, IDC_SERVER);
        EXPECT_EQ(g_mode, 1);
        EXPECT_EQ(Text(dlg, IDC_START), "Start Server");
        EXPECT_FALSE(dlg.ControlWidget(IDC_ADDRESS)->isEnabled());
        EXPECT_FALSE(dlg.ControlWidget(IDC_BLOCK_SIZE)->isEnabled());
        EXPECT_FALSE(dlg.ControlWidget(IDC_BLOCK_SPIN)->isEnabled()) << "the arrows with their edit";
        EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), "Server Not Started. Click \"Start Server\"");
        EXPECT_EQ(Text(dlg, IDC_CONN_DETAIL), " ");
        Click(dlg, IDC_CLIENT);
        EXPECT_EQ(g_mode, 0);
        EXPECT_EQ(Text(dlg, IDC_START), "Connect");
        EXPECT_TRUE(dlg.ControlWidget(IDC_ADDRESS)->isEnabled());
        EXPECT_TRUE(dlg.ControlWidget(IDC_BLOCK_SIZE)->isEnabled());
        EXPECT_TRUE(dlg.ControlWidget(IDC_BLOCK_SPIN)->isEnabled());
        EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), "Not Connected. Enter an Address to a Server");
    });
}

// Runs each row on a new dialog. A row ends in one of two ways: the form refuses at once and no
// worker starts, or the result is Started and the worker fails by itself, in which case the row's
// end is compared too.
TEST_F(StartCommand, RefusesWhatTheFormCannotStartWith) {
    Write(m_dir / "f.bin", Pattern(5000, 1));
    const std::string file = (m_dir / "f.bin").string();
    const int closedPort = FreePort();
    struct Case {
        const char* name;
        int mode;  // -1 none, 0 client, 1 server
        std::string file;
        std::string address;
        int port;
        const char* status;
        // Null skips the comparison. Rows whose worker ends in CannotConnect do not use it either,
        // because their detail line is checked against the address instead.
        const char* detail;
        const char* fileStatus;  // null: not looked at
        bool blockEditEnabled;
        const char* portAfter;
        StartResult result;
        // Looked at just for rows with Started; those that leave it out expect a failed connect.
        ExchangeEnd end = ExchangeEnd::CannotConnect;  // of a worker that started
    };
    // The limits are tried from both sides: 0 and 10001 are refused, while 1 and 10000 get through
    // to a connect that fails, which needs both ports to have no listener. The placeholder is
    // compared with its case, so the lower-case one goes to the worker as a host name. Rows whose
    // address names a port put 0 in the Port edit, which would be refused if it were used.
    const Case cases[] = {
        {"no mode", -1, file, "localhost", 5198, "ERROR: Select Server of Client", " ", nullptr, true, "5198",
         StartResult::NoMode},
        {"empty address", 0, file, "", 5198, "Not Connected. No Address Entered", " ", nullptr, true, "5198",
         StartResult::NoAddress},
        {"placeholder address", 0, file, "Enter Address/IP to Host", 5198,
         "Not Connected. No Address Entered", " ", nullptr, true, "5198", StartResult::NoAddress},
        {"placeholder in other case", 0, file, "enter address/ip to host", 5198,
         "Cannot Connect. Invalid Socket...", " ", nullptr, true, "5198", StartResult::Started},
        // A port outside the range stays as typed, to be mended (the box says which and why).
        {"port 0", 0, file, "127.0.0.1", 0, "Cannot Connect. Port is out of Range.",
         "Port must be in the range 1-10000", nullptr, true, "0", StartResult::PortOutOfRange},
        {"port -1", 1, file, "", -1, "Cannot Connect. Port is out of Range.",
         "Port must be in the range 1-10000", nullptr, false, "-1", StartResult::PortOutOfRange},
        {"port 10001", 0, file, "127.0.0.1", 10001, "Cannot Connect. Port is out of Range.",
         "Port must be in the range 1-10000", nullptr, true, "10001", StartResult::PortOutOfRange},
        {"port 1 passes the range", 0, file, "127.0.0.1", 1, "Cannot Connect. Invalid Socket...", " ",
         nullptr, true, "1", StartResult::Started},
        {"port 10000 passes the range", 0, file, "127.0.0.1", 10000, "Cannot Connect. Invalid Socket...", " ",
         nullptr, true, "10000", StartResult::Started},
        {"refused connection", 0, file, "127.0.0.1", closedPort, "Cannot Connect. Invalid Socket...", " ",
         nullptr, true, nullptr, StartResult::Started},
        // An address with its port (host:port, [v6]:port) leaves the Port edit out; its own port is held
        // to the edit's range.
        {"address names its port", 0, file, "127.0.0.1:" + std::to_string(closedPort), 0,
         "Cannot Connect. Invalid Socket...", " ", nullptr, true, "0", StartResult::Started},
        {"IPv6 address names its port", 0, file, "[::1]:" + std::to_string(closedPort), 0,
         "Cannot Connect. Invalid Socket...", " ", nullptr, true, "0", StartResult::Started},
        {"address names a port out of range", 0, file, "[::1]:10001", 5198,
         "Cannot Connect. Port is out of Range.", "Port must be in the range 1-10000", nullptr, true, "5198",
         StartResult::PortOutOfRange},
        // A refused Connect leaves the block size usable again.
        {"client without a file name", 0, "", "127.0.0.1", 5198, "Cannot Connect. Please Enter a Filename",
         " ", nullptr, true, "5198", StartResult::NoFileName},
        // The worker opens the file: its end says it cannot.
        {"client cannot open", 0, (m_dir / "missing").string(), "127.0.0.1", 5198,
         "Not Connected. Check the File name", nullptr, "Cannot Open File", true, "5198",
         StartResult::Started, ExchangeEnd::CannotOpen},
        {"server without a file name", 1, "", "", 5198, "Cannot Start. Please Enter a Filename", " ", nullptr,
         false, "5198", StartResult::NoFileName},
        {"server cannot open a directory", 1, m_dir.string(), "", 5198,
         "Server Not Started. Check the File name", nullptr, "Cannot Open File", false, "5198",
         StartResult::Started, ExchangeEnd::CannotOpen},
    };
    for (const auto& c : cases) {
        CMendleDlg dlg;
        // g_mode is global and outlives the dialog. The radio test, for one, leaves it at 0, so
        // the "no mode" row needs this reset to start without a mode.
        g_mode = -1;
        RunInDialog(dlg, [&] {
            // Stands ready before the click, since a message box raised by the click waits for an
            // answer; the texts are compared further down.
            BoxAnswerer boxes;
            if (c.mode == 1) Click(dlg, IDC_SERVER);
            if (c.mode == 0) Click(dlg, IDC_CLIENT);
            // Taken after the radio click, which writes a status of its own.
            std::string statusBefore = Text(dlg, IDC_CONN_STATUS);
            Fill(dlg, c.file, c.address, c.port);
            // A connect is the worker's first step: its failure shows when the worker ends.
            EXPECT_TRUE(ClickAndWait(dlg, IDC_START)) << c.name;
            EXPECT_EQ(dlg.m_lastStart, c.result) << c.name;
            EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), c.status ? c.status : statusBefore) << c.name;
            if (c.result == StartResult::Started) {
                // No row expects Completed, so a LastEnd() that left the variable untouched would
                // fail the comparison as well.
                ExchangeEnd end = ExchangeEnd::Completed;
                EXPECT_TRUE(exchange_control::LastEnd(end));
                EXPECT_EQ(end, c.end) << c.name;
            }
            if (c.result == StartResult::Started && c.end == ExchangeEnd::CannotConnect) {
                // The detail line says where and why, in the system's words.
                const std::string detail = Text(dlg, IDC_CONN_DETAIL);
                const bool namesPort = c.address.find(':') != std::string::npos;
                const std::string connect =
                    "connect " + c.address + (namesPort ? "" : ":" + std::to_string(c.port)) + ": ";
                const std::string lookUp = "look up " + c.address + ": ";
                // rfind(text, 0) == 0 tests for a beginning. Either one will do, because a name
                // that does not resolve fails at the look-up, before there is anything to connect
                // to; the system's reason that follows is not compared.
                EXPECT_TRUE(detail.rfind(connect, 0) == 0 || detail.rfind(lookUp, 0) == 0)
                    << c.name << ": " << detail;
            } else if (c.detail) {
                EXPECT_EQ(Text(dlg, IDC_CONN_DETAIL), c.detail) << c.name;
            }
            // The caption is back to that of the mode, not "Stop", since no worker is running by
            // now.
            EXPECT_EQ(Text(dlg, IDC_START), c.mode == 1   ? "Start Server"
                                            : c.mode == 0 ? "Connect"
                                                          : "Server/Client")
                << c.name;
            if (c.fileStatus) {
                EXPECT_EQ(Text(dlg, IDC_FILE_STATUS), c.fileStatus) << c.name;
            }
            EXPECT_EQ(dlg.ControlWidget(IDC_BLOCK_SIZE)->isEnabled(), c.blockEditEnabled) << c.name;
            // A port out of range is the one refusal that raises a box. For the other rows the
            // list must be empty, so an unexpected box fails them.
            EXPECT_EQ(boxes.Texts(),
                      c.result == StartResult::PortOutOfRange
                          ? std::vector<std::string>{"Port must be a whole number from 1 to 10000"}
                          : std::vector<std::string>{})
                << c.name;
            if (c.portAfter) {
                EXPECT_EQ(Text(dlg, IDC_PORT), c.portAfter) << c.name;
            }
            // These five must be usable after a refusal as well as after a worker that failed, or
            // the user could not mend the entry and try again.
            for (int id : {IDC_START, IDC_SERVER, IDC_CLIENT, IDC_CHECK_STATS, IDC_CALC_CRC}) {
                EXPECT_TRUE(dlg.ControlWidget(id)->isEnabled()) << c.name << " " << id;
            }
            EXPECT_EQ(g_file, nullptr) << c.name;
        });
    }
}

// Two runs on one port: first a full exchange with a client that has one damaged block, then a
// client that leaves without a word. The second run also shows that the first one released the
// port and the controls.
TEST_F(StartCommand, ServerServesOneClientAndEnablesItsControlsAgain) {
    std::vector<char> good = Pattern(200000, 2);
    std::vector<char> bad = good;
    // With 4 KB blocks this byte lies in block 70000 / 4096 = 17, so one block differs and the
    // client must report exactly 1.
    bad[70000] ^= 0x10;
    Write(m_dir / "good.bin", good);
    Write(m_dir / "bad.bin", bad);
    const int port = FreePort();
    RunInDialog(g_mainDlg, [&] {
        Click(g_mainDlg, IDC_SERVER);
        Fill(g_mainDlg, (m_dir / "good.bin").string(), "", port);
        Click(g_mainDlg, IDC_START);
        ASSERT_TRUE(exchange_control::Running());
        // The worker opens the file and listens; the form follows.
        EXPECT_TRUE(WaitUntil(
            [] { return Text(g_mainDlg, IDC_CONN_STATUS) == "Server Started. Waiting for a connection."; },
            10000));
        EXPECT_EQ(Text(g_mainDlg, IDC_FILE_STATUS), "File " + (m_dir / "good.bin").string() + " opened.");
        // 200000 / 1024 = 195.3125, shown with two decimals.
        EXPECT_EQ(Text(g_mainDlg, IDC_FILE_SIZE), "File Size is 195.31 KB");
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_DETAIL),
                  "Listening on all addresses, port " + std::to_string(port));
        // While the worker runs, the mode and the other two commands are locked; the start button
        // alone of this group stays enabled, as the way to stop.
        for (int id : {IDC_SERVER, IDC_CLIENT, IDC_CHECK_STATS, IDC_CALC_CRC}) {
            EXPECT_FALSE(g_mainDlg.ControlWidget(id)->isEnabled()) << id;
        }
        EXPECT_EQ(Text(g_mainDlg, IDC_START), "Stop") << "the start button ends the waiting";
        EXPECT_TRUE(g_mainDlg.ControlWidget(IDC_START)->isEnabled());
        // The client side: our own session on a thread, with 4 KB blocks.
        auto client = std::async(std::launch::async, [&] {
            // The lambda captures by reference. That holds even if an ASSERT below leaves early,
            // because the future waits for this thread when it is destroyed, before bad and port
            // go out of scope.
            SOCKET s = ConnectToServer("127.0.0.1", static_cast<uint16_t>(port));
            // "rb+" allows reading and writing without emptying the file, which is repaired in
            // place.
            FILE* file = std::fopen((m_dir / "bad.bin").c_str(), "rb+");
            QuietUi ui;
            ClientResult result = RunClientExchange(s, file, static_cast<int32_t>(bad.size()), 4, ui);
            std::fclose(file);
            CloseSocket(s);
            return result;
        });
        // Waited for before client.get(), which blocks the thread the form lives on for as long as
        // the client takes.
        ASSERT_TRUE(WaitForWorker());
        ClientResult result = client.get();
        EXPECT_EQ(result.end, ExchangeEnd::Completed);
        EXPECT_EQ(result.differing, 1);
        EXPECT_EQ(Read(m_dir / "bad.bin"), good);
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_STATUS), "Operation Completed Sucessfullty");
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_DETAIL), "Connections Closed");
        EXPECT_EQ(Text(g_mainDlg, IDC_BLOCK_SIZE), "4") << "the server adopts the client's block size";
        // 200000 bytes make 49 blocks of 4096, the last one short; at 4 bytes a block that is 196
        // bytes, or 0.19 KB.
        EXPECT_EQ(Text(g_mainDlg, IDC_SEGMENTS), "49 = 0.19 KB of data");
        EXPECT_EQ(Text(g_mainDlg, IDC_ACTIVITY), "Transferred 1 of 1");
        auto log = LogEntries(g_mainDlg);
        for (const char* line : {"200000", "4", "done"}) {
            EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
        }
        for (int id : {IDC_START, IDC_SERVER, IDC_CLIENT, IDC_CHECK_STATS, IDC_CALC_CRC}) {
            EXPECT_TRUE(g_mainDlg.ControlWidget(id)->isEnabled()) << id;
        }
        // The mode is still server, so these two stay disabled although the exchange is over.
        EXPECT_FALSE(g_mainDlg.ControlWidget(IDC_ADDRESS)->isEnabled());
        EXPECT_FALSE(g_mainDlg.ControlWidget(IDC_BLOCK_SIZE)->isEnabled());
        EXPECT_EQ(g_file, nullptr);

        // A new start binds the same port at once.
        Click(g_mainDlg, IDC_START);
        // The worker opens the file and listens; the form follows.
        EXPECT_TRUE(WaitUntil(
            [] { return Text(g_mainDlg, IDC_CONN_STATUS) == "Server Started. Waiting for a connection."; },
            10000));
        // Connects and closes without sending a version offer, so the worker loses its client at
        // the very start of the exchange.
        SOCKET quitter = ConnectToServer("127.0.0.1", static_cast<uint16_t>(port));
        CloseSocket(quitter);
        ASSERT_TRUE(WaitForWorker());
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_STATUS), "Connection Lost. Operation Not Completed");
        // The line under it says who went and how, where the window shows it.
        const std::string detail = Text(g_mainDlg, IDC_CONN_DETAIL);
        // The client's own port is picked by the system and not known here, so just the address in
        // front and the reason behind it are compared.
        EXPECT_EQ(detail.rfind("127.0.0.1:", 0), 0u) << detail;
        EXPECT_NE(detail.find(": the connection was closed"), std::string::npos) << detail;
        EXPECT_TRUE(g_mainDlg.ControlWidget(IDC_START)->isEnabled());
    });
}

// First a repair against a server on a thread, then a start against a server that refuses the
// version. The second start uses the file just repaired, which does not matter: the exchange ends
// at the offer.
TEST_F(StartCommand, ClientRepairsAndStopsAtAVersionMismatch) {
    std::vector<char> good = Pattern(100000, 3);
    std::vector<char> bad = good;
    // Bytes 0 and 99999 lie in the first and the last of 98 blocks of 1 KB (100000 / 1024 = 97.7),
    // the last one short; hence "Transferred 2 of 2" below.
    bad[0] ^= 1;
    bad[99999] ^= 1;
    Write(m_dir / "good.bin", good);
    Write(m_dir / "bad.bin", bad);
    RunInDialog(g_mainDlg, [&] {
        // The server side: our own session on a thread.
        int port = FreePort();
        // Opened before the start is clicked, so the client's connect finds a listener even if the
        // serving thread has not called accept yet. It stays open until that thread's result is
        // in.
        SOCKET listening = OpenListeningSocket(static_cast<uint16_t>(port));
        ASSERT_NE(listening, -1);
        auto server =
            ServeOneExchange(listening, (m_dir / "good.bin").string(), static_cast<int64_t>(good.size()));
        Click(g_mainDlg, IDC_CLIENT);
        Fill(g_mainDlg, (m_dir / "bad.bin").string(), "127.0.0.1", port);
        // Comes after the client radio, because server mode disables this edit.
        Retype(g_mainDlg, IDC_BLOCK_SIZE, "1");
        // Puts a checksum of the damaged file on the form. Without one there, the check for an
        // empty text after the repair would pass without proving anything.
        ASSERT_TRUE(ClickAndWait(g_mainDlg, IDC_CALC_CRC));
        ASSERT_NE(Text(g_mainDlg, IDC_CRC), "");
        Click(g_mainDlg, IDC_START);
        ASSERT_TRUE(WaitForWorker());
        EXPECT_EQ(Text(g_mainDlg, IDC_CRC), "")
            << "the checksum of the damaged copy is not shown as the repaired one's";
        EXPECT_EQ(server.get().end, ExchangeEnd::Completed);
        CloseSocket(listening);
        EXPECT_EQ(Read(m_dir / "bad.bin"), good);
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_STATUS), "Operation Completed Sucessfullty");
        EXPECT_EQ(Text(g_mainDlg, IDC_ACTIVITY), "Transferred 2 of 2");
        auto log = LogEntries(g_mainDlg);
        // d, then the receiving meter's top and interval.
        EXPECT_EQ(std::count(log.begin(), log.end(), "2"), 2);
        // The interval: a count of 2 is below 50, so the meter steps at each block.
        EXPECT_EQ(std::count(log.begin(), log.end(), "1"), 1);
        EXPECT_TRUE(g_mainDlg.ControlWidget(IDC_BLOCK_SIZE)->isEnabled());

        // A server that answers the version offer with "NOVER", by hand.
        port = FreePort();
        VersionRefuser refuser;
        ASSERT_TRUE(refuser.Listen(port));
        BoxAnswerer boxes;
        std::string caption;
        std::string heading;
        // Title and heading are read while the box is open. Texts() yields the longer message and
        // not box->text(), so the heading has to be taken here.
        boxes.OnBox([&](QMessageBox* box) {
            caption = box->windowTitle().toStdString();
            heading = box->text().toStdString();
        });
        Fill(g_mainDlg, (m_dir / "bad.bin").string(), "127.0.0.1", port);
        Click(g_mainDlg, IDC_START);
        ASSERT_TRUE(WaitForWorker());
        // Waits for the refuser's thread. The length is given because a string built from the
        // literal alone would stop at the NUL and be 7 long.
        EXPECT_EQ(refuser.Offer(), std::string("1.0006 \0", 8));
        // The box's title is the window's, whole; what went wrong heads its text.
        EXPECT_EQ(caption, "Mendle");
        EXPECT_EQ(heading, "Version Mismatch");
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{
                                     "Versions do not match.\nClient Version 1.0006 \nClosing Connection"});
        // The same text that choosing the client radio sets: after a mismatch the form is back at
        // its idle state.
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_STATUS), "Not Connected. Enter an Address to a Server");
        for (int id : {IDC_START, IDC_SERVER, IDC_CLIENT, IDC_CHECK_STATS, IDC_CALC_CRC, IDC_BLOCK_SIZE}) {
            EXPECT_TRUE(g_mainDlg.ControlWidget(id)->isEnabled()) << id;
        }
    });
}

TEST_F(StartCommand, ARepairOfManyBlocksShowsTheLastCountAndLeavesTheBarFull) {
    // 101 blocks of 1 KB and a short one, every block damaged: the figures come
    // coalesced, and still the last count shows; a completed repair leaves the
    // bar full.
    const size_t size = 100 * 1024 + 1;
    std::vector<char> good = Pattern(size, 7);
    std::vector<char> bad = good;
    // Damages the first byte of each block: offsets 0, 1024, ... 102400 are 101 places, the last
    // being the single byte of the short block.
    for (size_t at = 0; at < size; at += 1024) bad[at] ^= 1;
    Write(m_dir / "good.bin", good);
    Write(m_dir / "bad.bin", bad);
    RunInDialog(g_mainDlg, [&] {
        const int port = FreePort();
        SOCKET listening = OpenListeningSocket(static_cast<uint16_t>(port));
        ASSERT_NE(listening, -1);
        auto server = ServeOneExchange(listening, (m_dir / "good.bin").string(), static_cast<int64_t>(size));
        Click(g_mainDlg, IDC_CLIENT);
        Fill(g_mainDlg, (m_dir / "bad.bin").string(), "127.0.0.1", port);
        Retype(g_mainDlg, IDC_BLOCK_SIZE, "1");
        Click(g_mainDlg, IDC_START);
        ASSERT_TRUE(WaitForWorker());
        EXPECT_EQ(server.get().end, ExchangeEnd::Completed);
        CloseSocket(listening);
        EXPECT_EQ(Read(m_dir / "bad.bin"), good);
        EXPECT_EQ(Text(g_mainDlg, IDC_ACTIVITY), "Transferred 101 of 101");
        const auto* bar = qobject_cast<QProgressBar*>(g_mainDlg.ControlWidget(IDC_PROGRESS));
        ASSERT_NE(bar, nullptr);
        // Guards the next check, which an unused bar with value and maximum both 0 would pass.
        EXPECT_GT(bar->maximum(), 0);
        // Ticks alone would not get there: with top 101 and interval 2, fifty steps of 2 end at
        // 100, as in the "bytes L=101" row of the meter's test. The end of the repair has to fill
        // the rest.
        EXPECT_EQ(bar->value(), bar->maximum()) << "full";
        auto log = LogEntries(g_mainDlg);
        // d, then the receiving meter's top and interval.
        EXPECT_EQ(std::count(log.begin(), log.end(), "101"), 2);
        // The interval, 101 / 50 = 2.
        EXPECT_EQ(std::count(log.begin(), log.end(), "2"), 1);
    });
}

TEST_F(StartCommand, ClosingTheWindowMidExchangeEndsTheWorkerAndTheConnection) {
    Write(m_dir / "good.bin", Pattern(50000, 4));
    const int port = FreePort();
    // Declared outside the lambda, since the connection is looked at after the window has closed.
    int peer = -1;
    RunInDialog(g_mainDlg, [&] {
        Click(g_mainDlg, IDC_SERVER);
        Fill(g_mainDlg, (m_dir / "good.bin").string(), "", port);
        Click(g_mainDlg, IDC_START);
        ASSERT_TRUE(exchange_control::Running());
        ASSERT_TRUE(WaitUntil(
            [] { return Text(g_mainDlg, IDC_CONN_STATUS) == "Server Started. Waiting for a connection."; },
            10000));
        peer = ConnectToServer("127.0.0.1", static_cast<uint16_t>(port));
        ASSERT_NE(peer, -1);
        // The server now waits for a version offer that never comes.
        WaitUntil([] { return Text(g_mainDlg, IDC_CONN_STATUS) == "Client Has Connected"; });
        // Ends the dialog while the worker is still in the exchange, with a peer that stays
        // connected and silent.
        g_mainDlg.EndDialog(IDCANCEL);
    });
    // True means the worker ended within 10 seconds. This comes before the look at g_file, which
    // the worker may still hold until then.
    EXPECT_TRUE(exchange_control::EndRunningExchange(std::chrono::seconds(10)));
    EXPECT_EQ(g_file, nullptr) << "the worker closed its file";
    char byte = 0;
    // recv() gives 0 for an orderly close and -1 for an error such as a reset, so this tells the
    // two apart.
    EXPECT_EQ(recv(peer, &byte, 1, 0), 0) << "the peer sees a closed connection";
    CloseSocket(peer);
    gui_bridge::Attach();
}

TEST_F(StartCommand, ClientRepairsAFileBeyondTwoGigabytesAndSaysWhyAnOlderServerRefusesIt) {
    // Sparse copies of 2^31 + 5000 bytes: two 1 MiB blocks differ, the second the short last one.
    const int64_t size = (int64_t{1} << 31) + 5000;
    // ftruncate() sets the length without writing data, so the file takes hardly any disk space
    // and reads as zeros but for two bytes. Both copies get theirs at the same offsets with
    // different values, and so differ in just two blocks.
    const auto sparse = [&](const char* name, char value) {
        const std::string path = (m_dir / name).string();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_EQ(ftruncate(fileno(file), static_cast<off_t>(size)), 0);
        for (int64_t at : {int64_t{1} << 30, size - 10}) {
            // Needs a 64-bit long: size - 10 is 2147488638, beyond the 2147483647 that 32 bits can
            // hold.
            std::fseek(file, static_cast<long>(at), SEEK_SET);
            std::fputc(value, file);
        }
        std::fclose(file);
        return path;
    };
    const std::string good = sparse("good.bin", 'G');
    const std::string bad = sparse("bad.bin", 'b');
    RunInDialog(g_mainDlg, [&] {
        int port = FreePort();
        SOCKET listening = OpenListeningSocket(static_cast<uint16_t>(port));
        ASSERT_NE(listening, -1);
        auto server = ServeOneExchange(listening, good, size);
        Click(g_mainDlg, IDC_CLIENT);
        Fill(g_mainDlg, bad, "127.0.0.1", port);
        // 1024 KB blocks make 2048 full ones and a last one of 5000 bytes. The 2049 entries of 4
        // bytes come to 8196 bytes, the "8.00 KB" below.
        Retype(g_mainDlg, IDC_BLOCK_SIZE, "1024");
        Click(g_mainDlg, IDC_START);
        ASSERT_TRUE(WaitForWorker());
        EXPECT_EQ(Text(g_mainDlg, IDC_FILE_SIZE), "File Size is 2048.00 MB");
        EXPECT_EQ(server.get().end, ExchangeEnd::Completed);
        CloseSocket(listening);
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_STATUS), "Operation Completed Sucessfullty");
        EXPECT_EQ(Text(g_mainDlg, IDC_SEGMENTS), "2049 = 8.00 KB of data");
        EXPECT_EQ(Text(g_mainDlg, IDC_ACTIVITY), "Transferred 2 of 2");
        std::ifstream repaired(bad, std::ios::binary);
        // Looks at the two bytes that differed instead of reading 2 GB back.
        for (int64_t at : {int64_t{1} << 30, size - 10}) {
            repaired.seekg(at);
            EXPECT_EQ(repaired.get(), 'G') << at;
        }

        // A server that knows only the 32-bit form answers the large offer with "NOVER".
        port = FreePort();
        VersionRefuser refuser;
        ASSERT_TRUE(refuser.Listen(port));
        BoxAnswerer boxes;
        Fill(g_mainDlg, bad, "127.0.0.1", port);
        Click(g_mainDlg, IDC_START);
        ASSERT_TRUE(WaitForWorker());
        // A size past the 32-bit range changes the last offer to "2.0000 ", where the small file
        // of the earlier test ended on "1.0006 ".
        EXPECT_EQ(refuser.Offer(), std::string("2.0000 \0", 8));
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Versions do not match.\nClient Version 2.0000 \n"
                                                          "Closing Connection\nThe server cannot take files "
                                                          "of 2 GB or more."});
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_STATUS), "Not Connected. Enter an Address to a Server");
        // The status falls back to the idle text, so this line keeps the reason on the form once
        // the box is gone.
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_DETAIL), "The server cannot take files of 2 GB or more");
    });
}

// The status texts stay; the log gets the reason, in the system's words with
// the address, port or file it concerns. A list too long for the block size is
// refused before any connection is tried.
TEST_F(StartCommand, FailuresNameTheirReasonInTheLog) {
    Write(m_dir / "f.bin", Pattern(5000, 1));
    const std::string file = (m_dir / "f.bin").string();
    const std::string missing = (m_dir / "missing.bin").string();
    const fs::path huge = m_dir / "huge.bin";
    // Creates the file empty, because resize_file() fails on a path that does not exist.
    std::ofstream(huge).close();
    // 17 GiB is 17825792 blocks of 1 KB but 8912896 of 2 KB, which is why the advice expected
    // below is 2 KB.
    fs::resize_file(huge, (int64_t{17} << 30));  // sparse: 17 GiB of 1 KB blocks is past the list bound
    const int closedPort = FreePort();
    const int busyPort = FreePort();
    // Holds the port for the whole loop, so that the server's own bind to it fails; closed after
    // the last case.
    const int busy = OpenListeningSocket(static_cast<uint16_t>(busyPort));
    ASSERT_GE(busy, 0);
    struct Case {
        const char* name;
        int mode;
        std::string file;
        int port;
        int blockSizeKB;
        std::string status;
        std::string logged;
        StartResult result;
    };
    // Both the missing and the huge file are paired with a port nobody listens on. Had the worker
    // tried to connect first, their status would be that of a refused connection.
    const Case cases[] = {
        {"refused connection", 0, file, closedPort, 16, "Cannot Connect. Invalid Socket...",
         "connect 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused",
         StartResult::Started},  // the connect fails on the worker
        {"busy port", 1, file, busyPort, 16, "Cannot Start Server. Invalid Socket...",
         // Every address of both families (IPv4 alone where the machine has no IPv6).
         std::string(HasIpv6Loopback() ? "bind [::]:" : "bind 0.0.0.0:") + std::to_string(busyPort) +
             ": Address already in use",
         StartResult::Started},  // every failure below ends the worker
        {"missing file", 0, missing, closedPort, 16, "Not Connected. Check the File name",
         missing + ": No such file or directory", StartResult::Started},
        {"a directory", 1, m_dir.string(), closedPort, 16, "Server Not Started. Check the File name",
         m_dir.string() + ": Is a directory", StartResult::Started},
        {"list too long", 0, huge.string(), closedPort, 1, "Stopped. Too many blocks for this file",
         "Too Many Blocks!", StartResult::Started},
    };
    for (const auto& c : cases) {
        CMendleDlg dlg;
        g_mode = -1;
        RunInDialog(dlg, [&] {
            Click(dlg, c.mode == 1 ? IDC_SERVER : IDC_CLIENT);
            const std::string statusBefore = Text(dlg, IDC_CONN_STATUS);
            Fill(dlg, c.file, "127.0.0.1", c.port);
            // setText() works on a disabled edit too, so the server rows, whose block size is
            // locked, pass through here as well.
            Edit(dlg, IDC_BLOCK_SIZE)->setText(QString::number(c.blockSizeKB));
            EXPECT_TRUE(ClickAndWait(dlg, IDC_START)) << c.name;
            EXPECT_EQ(dlg.m_lastStart, c.result) << c.name;
            EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), c.status.empty() ? statusBefore : c.status) << c.name;
            // For the connect and the bind that fail, the detail line must carry the very words
            // that go to the log.
            if (c.status.find("Invalid Socket") != std::string::npos) {
                EXPECT_EQ(Text(dlg, IDC_CONN_DETAIL), c.logged)
                    << c.name << ": the reason shows in the window";
            }
            std::vector<std::string> log;
            for (int i = 0; i < dlg.m_listLog.GetCount(); ++i) log.push_back(dlg.m_listLog.GetText(i));
            EXPECT_NE(std::find(log.begin(), log.end(), c.logged), log.end()) << c.name << ": " << c.logged;
            // Made a std::string to compare the characters; two const char pointers would be
            // compared by address.
            if (std::string(c.name) == "list too long") {
                EXPECT_EQ(Text(dlg, IDC_CONN_DETAIL), "Use a block size of at least 2 KB");
                EXPECT_TRUE(dlg.ControlWidget(IDC_BLOCK_SIZE)->isEnabled());
                EXPECT_TRUE(dlg.ControlWidget(IDC_START)->isEnabled());
            }
            EXPECT_EQ(g_file, nullptr) << c.name;
        });
    }
    CloseSocket(busy);
}

// A URL in the Address edit repairs from the list and the good copy there (a
// file URL here; the web tests cover http and https); the Port edit is not
// used, and a mirror's block that does not match the list says why.
TEST_F(StartCommand, ClientRepairsFromAUrlInTheAddressEdit) {
    std::vector<char> good = Pattern(300000, 5);
    Write(m_dir / "good.bin", good);
    PublishOptions publish;
    publish.path = (m_dir / "good.bin").string();
    publish.blockSizeKB = 4;
    ExchangeObserver quiet;
    // Publishes before the window starts: the client takes its block checksums from the list made
    // here, which describes the good copy in 4 KB blocks.
    ASSERT_EQ(RunPublish(publish, quiet).end, ExchangeEnd::Completed);
    std::vector<char> bad = good;
    // Bytes 10 and 200000 lie in blocks 0 and 48 of 4096 bytes, the two to be transferred.
    bad[10] ^= 1;
    bad[200000] ^= 1;
    Write(m_dir / "bad.bin", bad);
    RunInDialog(g_mainDlg, [&] {
        Click(g_mainDlg, IDC_CLIENT);
        // Port 0 would be refused with a plain address, so a start that succeeds shows that the
        // edit is not used for a URL.
        Fill(g_mainDlg, (m_dir / "bad.bin").string(), "file://" + (m_dir / "good.bin").string(), 0);
        Click(g_mainDlg, IDC_START);
        ASSERT_TRUE(WaitForWorker());
        EXPECT_EQ(Read(m_dir / "bad.bin"), good);
        EXPECT_EQ(Text(g_mainDlg, IDC_CONN_STATUS), "Operation Completed Sucessfullty");
        EXPECT_EQ(Text(g_mainDlg, IDC_ACTIVITY), "Transferred 2 of 2");

        // The good copy changed in one of the blocks to fetch: it is refused, never written.
        std::vector<char> mirror = good;
        // Bytes 100000 and 100001 both lie in block 24 (98304 to 102399). The local damage makes
        // the client fetch that block, and the changed mirror then fails the list's SHA-256, as
        // the list was not published again.
        mirror[100000] ^= 1;
        Write(m_dir / "good.bin", mirror);
        std::vector<char> damaged = good;
        damaged[100001] ^= 1;
        Write(m_dir / "bad.bin", damaged);
        // The form still holds the file and the URL from the first run.
        Click(g_mainDlg, IDC_START);
        ASSERT_TRUE(WaitForWorker());
        // Compared with the damaged bytes, not the good ones: the refused block must leave the
        // local file as it was.
        EXPECT_EQ(Read(m_dir / "bad.bin"), damaged);
        EXPECT_NE(Text(g_mainDlg, IDC_CONN_STATUS), "Operation Completed Sucessfullty");
        EXPECT_NE(Text(g_mainDlg, IDC_CONN_DETAIL).find("does not match the list's SHA-256"),
                  std::string::npos)
            << Text(g_mainDlg, IDC_CONN_DETAIL);
    });
}

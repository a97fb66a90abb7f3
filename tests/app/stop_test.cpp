// Work that runs off the dialog's thread: the window answers while it runs,
// the start button (reading "Stop") ends it, and Quit or the close box asks first.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app_globals.h"
#include "dialog_window.h"
#include "exchange_control.h"
#include "form_test_support.h"
#include "quiet_peer.h"
#include "socket_layer.h"
#include "test_files.h"
#include "test_sockets.h"
#include "workers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A listener on 127.0.0.1 at a port the form takes (1..10000).
int LoopbackListener(int backlog, uint16_t& port) {
    // The caller owns the returned descriptor and closes it; the chosen port comes back through
    // the reference.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    port = static_cast<uint16_t>(FreePort());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int one = 1;
    // This has to come before bind to count for it: it lets the bind succeed while old connections
    // on the port are still winding down.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, backlog);
    return fd;
}

// A listener that never accepts, its queue filled: a connect to it neither
// succeeds nor fails, it waits (the kernel drops its handshake).
class NeverAccepting {
public:
    // Backlog 0 leaves room for very few handshakes, so the first connects complete and a later
    // one stalls. That stall is the sign that the queue is full. After 16 connects without one
    // m_full stays false, which is why the tests assert Full() before they rely on the listener.
    NeverAccepting() {
        m_listening = LoopbackListener(0, m_port);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        for (int i = 0; i < 16 && !m_full; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            // Nonblocking, so that connect returns at once and the poll below does the waiting.
            fcntl(fd, F_SETFL, O_NONBLOCK);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd wait{fd, POLLOUT, 0};
            // Poll returns 0 only when 200 ms pass with no result; a connect that succeeded or
            // failed makes it return 1, and the loop tries another.
            m_full = poll(&wait, 1, 200) == 0;
            m_fillers.push_back(fd);
        }
    }
    ~NeverAccepting() {
        for (int fd : m_fillers) close(fd);
        close(m_listening);
    }
    bool Full() const { return m_full; }
    int Port() const { return m_port; }

private:
    int m_listening = -1;
    uint16_t m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};

// A real server session behind a relay that hands its bytes to the client in
// small pieces with pauses: a repair that takes long enough to be stopped.
class SlowServer {
public:
    // The client is given the relay's port, while the real session listens on a second one. Both
    // listeners are open before either task starts, so neither the client nor the relay can come
    // too early. The path is captured by value because the task may outlive the caller's argument.
    explicit SlowServer(const fs::path& good) {
        uint16_t relayPort = 0;
        m_relay = LoopbackListener(1, relayPort);
        m_port = relayPort;
        const int serverPort = FreePort();
        m_listening = OpenListeningSocket(static_cast<uint16_t>(serverPort));
        m_server = std::async(std::launch::async, [this, good] {
            const int s = AcceptConnection(m_listening);
            FILE* file = std::fopen(good.c_str(), "rb");
            QuietUi ui;
            ServerResult result = RunServerExchange(s, file, static_cast<int64_t>(fs::file_size(good)), ui);
            std::fclose(file);
            CloseSocket(s);
            return result.end;
        });
        m_relaying = std::async(std::launch::async, [this, serverPort] { Relay(serverPort); });
    }
    // The order matters. The flag ends the relay loop, and the relay then closes its two sockets,
    // which ends a session in progress. The shutdown is for a session still waiting in accept
    // because nobody connected. The listening sockets are closed last, once no task uses them any
    // more.
    ~SlowServer() {
        m_quit = true;
        m_relaying.wait();
        ShutdownSocket(m_listening);
        m_server.wait();
        CloseSocket(m_listening);
        close(m_relay);
    }
    int Port() const { return m_port; }

private:
    void Relay(int serverPort) {
        pollfd accepting{m_relay, POLLIN, 0};
        // Without a client within 10 s the relay gives up and the real server is never contacted.
        if (poll(&accepting, 1, 10000) != 1) return;
        const int client = accept(m_relay, nullptr, nullptr);
        const int server = ConnectToServer("127.0.0.1", static_cast<uint16_t>(serverPort));
        char buffer[512];
        // An upper limit, so that a hung exchange cannot keep the destructor waiting for good.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!m_quit && std::chrono::steady_clock::now() < deadline) {
            pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            // The short timeout bounds how long a set m_quit goes unnoticed on an idle connection:
            // about 10 ms.
            if (poll(both, 2, 10) <= 0) continue;
            // Hang-ups and errors are read too: recv then returns 0 or less, and that ends the
            // loop.
            if ((both[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                // A stopped client may have closed already; without MSG_NOSIGNAL the send could
                // raise SIGPIPE and end the whole test process.
                send(server, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
            }
            if ((both[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = recv(server, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                send(client, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
                // At most 512 bytes pass per 20 ms. The 32 damaged blocks of 1 KB, sent as they
                // are, make 64 pieces and so take at least 1.28 s, which leaves time to stop in
                // between.
                std::this_thread::sleep_for(20ms);  // the slow part: toward the client
            }
        }
        // Closing both sides passes the end of one connection on to the other.
        close(client);
        CloseSocket(server);
    }

    int m_relay = -1;
    int m_port = 0;
    int m_listening = -1;
    // Set on the test's thread and read on the relay's, hence atomic.
    std::atomic<bool> m_quit{false};
    std::future<ExchangeEnd> m_server;
    std::future<void> m_relaying;
};

// Whether the GUI thread runs something posted to it while the work still
// runs (it runs until it is stopped): a dialog thread held by a connect or a
// pass would run it only once the work had ended.
bool AnswersWhileWorking() {
    // The zero timer fires from the event loop, and the callback notes Running() at that very
    // moment, not after the wait. Were the thread held until the work ended, the callback would
    // still run, but with working false, and the result would be false.
    bool ran = false;
    bool working = false;
    QTimer::singleShot(0, [&] {
        ran = true;
        working = exchange_control::Running();
    });
    WaitUntil([&] { return ran; }, 30000);
    return ran && working;
}

// Answers the next question box with the given button; the texts it asked.
class Answerer {
public:
    // Must exist before the action that asks: a modal question blocks its caller in a nested event
    // loop, and only something already scheduled, like this timer, can click there. Destroying the
    // object stops the timer and with it the answering.
    explicit Answerer(QMessageBox::StandardButton answer) : m_answer(answer) {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QMessageBox* box : OpenMessageBoxes()) {
                // A box that lacks the wanted button is left open and not recorded.
                if (box->button(m_answer) == nullptr) continue;
                // The texts are taken before the click, since the click closes the box.
                m_texts.push_back(BoxMessage(box));
                m_verbs.push_back(box->button(QMessageBox::Yes) != nullptr
                                      ? box->button(QMessageBox::Yes)->text().toStdString() + " / " +
                                            box->button(QMessageBox::No)->text().toStdString()
                                      : std::string());
                box->button(m_answer)->click();
            }
        });
        m_timer.start();
    }
    const std::vector<std::string>& Texts() const { return m_texts; }
    // The two buttons' texts of each question answered ("Stop and Quit / Keep Repairing").
    const std::vector<std::string>& Verbs() const { return m_verbs; }

private:
    QMessageBox::StandardButton m_answer;
    QTimer m_timer;
    std::vector<std::string> m_texts;
    std::vector<std::string> m_verbs;
};

// Has to agree with the "1" (in KB) that the repair tests type as block size; otherwise
// RepairedBlocks would compare across the exchange's block borders.
constexpr int kBlock = 1024;

class Stop : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("mendle_stop_" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        // 64 blocks of 1 KB; every other one damaged in the client's copy.
        m_good = Pattern(64 * kBlock, 7);
        m_bad = m_good;
        for (int block = 0; block < 64; block += 2) m_bad[static_cast<size_t>(block * kBlock + 100)] ^= 0x5A;
        Write(m_dir / "good.bin", m_good);
        Write(m_dir / "bad.bin", m_bad);
    }
    void TearDown() override {
        exchange_control::Cancel();
        WaitUntil([] { return !exchange_control::Running(); }, 10000);
        g_settings.connectTimeout = 10s;
        g_mode = -1;
        fs::remove_all(m_dir);
    }

    void Fill(CMendleDlg& dlg, const fs::path& file, int port) {
        Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(file.string()));
        Edit(dlg, IDC_ADDRESS)->setText(QStringLiteral("127.0.0.1"));
        Edit(dlg, IDC_PORT)->setText(QString::number(port));
    }

    // Blocks of the client's copy that are now the good ones; -1 when a block
    // is neither the good nor the damaged one (a part written).
    int RepairedBlocks() {
        // Reads the file from disk, also while a repair is writing to it. Blocks that were never
        // damaged are not counted, so the result runs from 0 to 32, or is -1. The file must keep
        // its 64 KB length, as the same range is cut from all three buffers.
        const std::vector<char> now = Read(m_dir / "bad.bin");
        int repaired = 0;
        for (size_t at = 0; at < now.size(); at += kBlock) {
            const auto block = [&](const std::vector<char>& v) {
                return std::vector<char>(v.begin() + static_cast<long>(at),
                                         v.begin() + static_cast<long>(at + kBlock));
            };
            if (block(now) == block(m_good)) {
                if (block(m_bad) != block(m_good)) ++repaired;
            } else if (block(now) != block(m_bad)) {
                return -1;
            }
        }
        return repaired;
    }

    fs::path m_dir;
    std::vector<char> m_good;
    std::vector<char> m_bad;
};

}  // namespace

TEST_F(Stop, RunningWorkLeavesTheWindowAnsweringAndTheStartButtonEndsIt) {
    // A file the pass takes a while over: sparse, 4 GiB.
    const fs::path big = m_dir / "big.bin";
    {
        std::FILE* file = std::fopen(big.c_str(), "wb");
        ASSERT_EQ(ftruncate(fileno(file), off_t{4} << 30), 0);
        std::fclose(file);
    }
    NeverAccepting never;
    ASSERT_TRUE(never.Full()) << "the listener's queue could not be filled";
    std::unique_ptr<SlowServer> slow;

    struct Case {
        const char* name;
        std::function<void(CMendleDlg&)> start;
        const char* status;  // the connection status after Stop; null: unchanged
        const char* detail;
        const char* activity;
        int startCaptionMode;
        bool kept = false;  // a transfer was under way: the line under the bar gives the blocks kept
    };
    const Case cases[] = {
        {"a connect that the server never answers",
         [&](CMendleDlg& dlg) {
             Click(dlg, IDC_CLIENT);
             Fill(dlg, m_dir / "bad.bin", never.Port());
             Click(dlg, IDC_START);
             // The worker opens the file and starts the connect; the form follows.
             EXPECT_TRUE(WaitUntil(
                 [&] { return Text(dlg, IDC_CONN_STATUS) == "Attempting to Connect to \"127.0.0.1\"..."; },
                 10000));
             EXPECT_EQ(Text(dlg, IDC_CONN_DETAIL), "on port " + std::to_string(never.Port()));
         },
         "Stopped. Operation Not Completed", " ", "Idle", 0},
        {"a server waiting for its client",
         [&](CMendleDlg& dlg) {
             Click(dlg, IDC_SERVER);
             Fill(dlg, m_dir / "good.bin", FreePort());
             Click(dlg, IDC_START);
             EXPECT_TRUE(WaitUntil(
                 [&] { return Text(dlg, IDC_CONN_STATUS) == "Server Started. Waiting for a connection."; },
                 10000));
         },
         "Stopped. Operation Not Completed", " ", "Idle", 1},
        {"a repair from a slow server",
         [&](CMendleDlg& dlg) {
             slow = std::make_unique<SlowServer>(m_dir / "good.bin");
             Click(dlg, IDC_CLIENT);
             Fill(dlg, m_dir / "bad.bin", slow->Port());
             Retype(dlg, IDC_BLOCK_SIZE, "1");
             Click(dlg, IDC_START);
             // Stopped once the first blocks are in, well before the last.
             EXPECT_TRUE(WaitUntil([&] { return RepairedBlocks() != 0; }, 20000));
         },
         "Stopped. Operation Not Completed", "Connections Closed", nullptr, 0, true},
        {"a whole-file checksum",
         [&](CMendleDlg& dlg) {
             Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(big.string()));
             Click(dlg, IDC_CALC_CRC);
             EXPECT_EQ(Text(dlg, IDC_FILE_SIZE), "File Size is 4096.00 MB");
         },
         nullptr, nullptr, "CRC-32 Stopped", -1},
    };
    for (const auto& c : cases) {
        CMendleDlg dlg;
        g_mode = -1;
        RunInDialog(dlg, [&] {
            const std::string statusBefore = Text(dlg, IDC_CONN_STATUS);
            c.start(dlg);
            ASSERT_TRUE(exchange_control::Running()) << c.name;
            EXPECT_TRUE(AnswersWhileWorking()) << c.name << ": the window answers while the work runs";
            EXPECT_EQ(Text(dlg, IDC_START), "Stop") << c.name;
            EXPECT_TRUE(dlg.ControlWidget(IDC_START)->isEnabled()) << c.name;
            for (int id : {IDC_SERVER, IDC_CLIENT, IDC_CHECK_STATS, IDC_CALC_CRC}) {
                EXPECT_FALSE(dlg.ControlWidget(id)->isEnabled()) << c.name << " " << id;
            }

            Click(dlg, IDC_START);
            ASSERT_TRUE(WaitUntil([] { return !exchange_control::Running(); }, 5000)) << c.name;
            EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), c.status ? c.status : statusBefore) << c.name;
            if (c.detail) {
                EXPECT_EQ(Text(dlg, IDC_CONN_DETAIL), c.detail) << c.name;
            }
            if (c.activity) {
                EXPECT_EQ(Text(dlg, IDC_ACTIVITY), c.activity) << c.name;
            }
            if (c.kept) {
                // The count without a rate or a time left, and what the copy kept.
                const std::string repaired = std::to_string(RepairedBlocks());
                EXPECT_EQ(Text(dlg, IDC_ACTIVITY), "Transferred " + repaired + " of 32") << c.name;
                EXPECT_EQ(Text(dlg, IDC_SUMMARY),
                          "Stopped: " + repaired + " of 32 blocks repaired, run again for the rest")
                    << c.name;
            } else {
                EXPECT_EQ(Text(dlg, IDC_SUMMARY), "") << c.name;
            }
            EXPECT_EQ(Text(dlg, IDC_CRC), "") << c.name << ": no checksum from a stopped pass";
            EXPECT_EQ(Text(dlg, IDC_START), c.startCaptionMode == 1   ? "Start Server"
                                            : c.startCaptionMode == 0 ? "Connect"
                                                                      : "Server/Client")
                << c.name;
            for (int id : {IDC_START, IDC_SERVER, IDC_CLIENT, IDC_CHECK_STATS, IDC_CALC_CRC}) {
                EXPECT_TRUE(dlg.ControlWidget(id)->isEnabled()) << c.name << " " << id;
            }
            EXPECT_EQ(g_file, nullptr) << c.name;
            ExchangeEnd end = ExchangeEnd::Completed;
            EXPECT_TRUE(exchange_control::LastEnd(end));
            EXPECT_EQ(end, ExchangeEnd::Stopped) << c.name;
        });
    }
    // The stopped repair kept whole blocks only, some of them and not all.
    const int repaired = RepairedBlocks();
    EXPECT_GT(repaired, 0);
    EXPECT_LT(repaired, 32);
}

TEST_F(Stop, WhileBlocksComeTheBarTheTitleAndTheLineReadOnePercent) {
    // A hundred blocks, every one damaged: a block is one percent, finer than
    // fifty steps of a bar.
    const std::vector<char> good = Pattern(100 * kBlock, 9);
    std::vector<char> bad = good;
    for (size_t at = 0; at < bad.size(); at += kBlock) bad[at] ^= 0x5A;
    Write(m_dir / "good100.bin", good);
    Write(m_dir / "bad100.bin", bad);
    SlowServer slow(m_dir / "good100.bin");
    CMendleDlg dlg;
    // Each moment the transfer line gives a percent: the bar's and the title's then.
    struct Moment {
        std::string line, bar, title;
    };
    std::vector<Moment> moments;
    // Whether a line's text is shown whole in it, at the window's narrowest.
    const auto fits = [&](int id, const std::string& text) {
        QWidget* line = dlg.ControlWidget(id);
        return QFontMetrics(line->font()).horizontalAdvance(QString::fromStdString(text)) <=
               line->contentsRect().width();
    };
    std::vector<std::string> cut;
    dlg.SetTextObserver([&](int id, const std::string& text) {
        if ((id == IDC_ACTIVITY || id == IDC_SUMMARY) && !fits(id, text)) cut.push_back(text);
        const size_t dash = text.find(" \u2013 ");
        if (id != IDC_ACTIVITY || dash == std::string::npos) return;
        auto* bar = qobject_cast<QProgressBar*>(dlg.ControlWidget(IDC_PROGRESS));
        const std::string title = dlg.Window()->windowTitle().toStdString();
        moments.push_back({text.substr(dash + 5, text.find(" %", dash) - dash - 5),
                           bar->isTextVisible() ? bar->text().toStdString() : "",
                           title.substr(0, title.find(" %"))});
    });
    RunInDialog(dlg, [&] {
        Click(dlg, IDC_CLIENT);
        Fill(dlg, m_dir / "bad100.bin", slow.Port());
        Retype(dlg, IDC_BLOCK_SIZE, "1");
        ASSERT_TRUE(ClickAndWait(dlg, IDC_START));
        EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), "Operation Completed Sucessfullty");
    });
    EXPECT_EQ(Read(m_dir / "bad100.bin"), good);
    // Through the slow relay the line shows many of the blocks on the way.
    ASSERT_GE(moments.size(), 2u);
    // The transfer line and the figures under the bar, whole at the window's narrowest.
    EXPECT_TRUE(cut.empty()) << ::testing::PrintToString(cut);
    for (const auto& [line, bar, title] : moments) {
        // An empty bar shows no percent, nor does the title; from 1 % on all three do.
        if (bar.empty() && line == "0") continue;
        EXPECT_EQ(bar, line + " %") << line;
        EXPECT_EQ(title, line) << line;
    }
}

TEST_F(Stop, AConnectNobodyAnswersGivesUpAtItsBoundAndSaysWhy) {
    NeverAccepting never;
    ASSERT_TRUE(never.Full());
    g_settings.connectTimeout = 300ms;
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        Click(dlg, IDC_CLIENT);
        Fill(dlg, m_dir / "bad.bin", never.Port());
        ASSERT_TRUE(ClickAndWait(dlg, IDC_START, 5000));
        EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), "Cannot Connect. Invalid Socket...");
        EXPECT_EQ(Text(dlg, IDC_CONN_DETAIL),
                  "connect 127.0.0.1:" + std::to_string(never.Port()) + ": timed out after 0.3 s");
        EXPECT_EQ(Text(dlg, IDC_START), "Connect");
        EXPECT_TRUE(dlg.ControlWidget(IDC_BLOCK_SIZE)->isEnabled());
        EXPECT_EQ(g_file, nullptr);
    });
}

TEST_F(Stop, QuitOrTheCloseBoxDuringARepairAsksFirst) {
    struct Case {
        const char* name;
        std::function<void(CMendleDlg&)> quit;
    };
    const Case cases[] = {
        {"Quit", [](CMendleDlg& dlg) { Click(dlg, IDOK); }},
        {"Return on Quit", [](CMendleDlg& dlg) { QTest::keyClick(dlg.ControlWidget(IDOK), Qt::Key_Return); }},
        {"the close box", [](CMendleDlg& dlg) { dlg.Window()->close(); }},
    };
    for (const auto& c : cases) {
        Write(m_dir / "bad.bin", m_bad);
        SlowServer slow(m_dir / "good.bin");
        CMendleDlg dlg;
        std::vector<std::string> asked;
        const intptr_t result = RunInDialog(dlg, [&] {
            Click(dlg, IDC_CLIENT);
            Fill(dlg, m_dir / "bad.bin", slow.Port());
            Retype(dlg, IDC_BLOCK_SIZE, "1");
            Click(dlg, IDC_START);
            ASSERT_TRUE(WaitUntil([&] { return RepairedBlocks() != 0; }, 20000)) << c.name;
            {
                Answerer no(QMessageBox::No);
                c.quit(dlg);
                asked = no.Texts();
                EXPECT_EQ(no.Verbs(), std::vector<std::string>{"&Stop and Quit / &Keep Repairing"}) << c.name;
            }
            // Esc is no way out of a main window: it neither asks nor stops.
            {
                Answerer no(QMessageBox::No);
                QTest::keyClick(dlg.Window(), Qt::Key_Escape);
                QTest::keyClick(dlg.ControlWidget(IDC_START), Qt::Key_Escape);
                EXPECT_TRUE(no.Texts().empty()) << c.name;
            }
            EXPECT_TRUE(dlg.IsOpen()) << c.name << ": No keeps the window";
            EXPECT_TRUE(exchange_control::Running()) << c.name << ": and the repair";
            Answerer yes(QMessageBox::Yes);
            c.quit(dlg);
            EXPECT_FALSE(dlg.IsOpen()) << c.name;
            asked.insert(asked.end(), yes.Texts().begin(), yes.Texts().end());
        });
        EXPECT_NE(result, 0) << c.name;
        EXPECT_EQ(asked, (std::vector<std::string>(2, "A repair is running. Stop it and quit?"))) << c.name;
        EXPECT_TRUE(WaitUntil([] { return !exchange_control::Running(); }, 5000)) << c.name;
        const int repaired = RepairedBlocks();
        EXPECT_GT(repaired, 0) << c.name << ": whole blocks only, and those kept";
        EXPECT_LT(repaired, 32) << c.name;
    }
}

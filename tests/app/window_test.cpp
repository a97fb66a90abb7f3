// The main window as a desktop user meets it: the keys that never end it by
// accident, a frame that grows, a title that names the work, the form locked
// while work runs, no line left over from an earlier attempt, and messages
// that name the field.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QImage>
#include <QGroupBox>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOption>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_globals.h"
#include "dialog_templates.h"
#include "dialog_window.h"
#include "engine.h"
#include "publish.h"
#include "exchange_control.h"
#include "file_target_test_support.h"
#include "file_texts.h"
#include "form_test_support.h"
#include "gui_bridge.h"
#include "status_texts.h"
#include "test_files.h"
#include "window_settings.h"
#include "work_notice.h"

namespace fs = std::filesystem;

namespace {

// Drives the main dialog through its widgets and checks what a user meets: focus, locked controls,
// layout, titles, status lines, boxes and remembered settings. The fixture gives a test its own
// file and resets g_mode, a global that outlives the dialogs. Steps run inside RunInDialog and
// wait with WaitUntil, because work runs on another thread and its results reach the form through
// the event loop. For exchanges, EnginePeer runs the engine as the other side and OtherVersionPeer
// sends the wire's bytes by hand. Tests that start a server stop it before they leave the dialog.
class Window : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs that go on side by side out of each other's folder.
        // Within one process the name is reused, which works because TearDown removes the folder.
        m_dir = fs::temp_directory_path() / ("mendle_window_" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        m_file = m_dir / "good.bin";
        // Later expectations rest on these 5000 bytes: 5000 / 1024 gives the "4.88 KB" of the size
        // box, and blocks of 1 KB make five of them.
        Write(m_file, Pattern(5000, 3));
        // In the settings 1 is the server and 0 the client; -1 is neither, the state in which the
        // form opens with the plain title "Mendle". A mode left by an earlier test would change
        // the first title, caption and focus.
        g_mode = -1;
    }
    void TearDown() override {
        fs::remove_all(m_dir);
        g_mode = -1;
    }

    // A server waiting for a client that never comes: work that runs until it is stopped.
    void StartWaitingServer(CMendleDlg& dlg) {
        // Whoever calls this has a live listener afterwards and has to stop it, as a second click
        // on the start button does. A fatal assertion in here ends this helper, not the test that
        // called it.
        Click(dlg, IDC_SERVER);
        Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
        Edit(dlg, IDC_PORT)->setText(QString::number(FreePort()));
        Click(dlg, IDC_START);
        // The work counts as running as soon as the click returns, but the status text arrives
        // through the event loop, so that one is waited for.
        ASSERT_TRUE(exchange_control::Running());
        ASSERT_TRUE(WaitUntil([&] { return Text(dlg, IDC_CONN_STATUS) == kServerStartedText; }))
            << Text(dlg, IDC_CONN_STATUS);
    }

    // Static, so that WaitUntil can take it as a plain function.
    static bool BoxOpen() { return !OpenMessageBoxes().empty(); }

    fs::path m_dir;
    fs::path m_file;
};

// The engine on a thread of the test's own: the other side of the window's
// exchange. Stopped and joined when it goes, whatever the test got to.
class EnginePeer {
public:
    // The request comes before the join: the engine may still be waiting for its peer, and a join
    // alone would wait as long as it does. The join happens in the body, while the members that
    // the thread uses still exist. A peer that was never started has no thread, which joinable
    // covers.
    ~EnginePeer() {
        m_stop.Request();
        if (m_thread.joinable()) m_thread.join();
    }
    // Serves path on the loopback port; true once it listens.
    bool Serve(const fs::path& path, int port) {
        // path and port are copied into the closure, because the caller's variables may be gone
        // while the thread still runs. The rest is reached through this, which the destructor
        // keeps valid until the join.
        m_thread = std::thread([this, path, port] {
            ServerOptions options;
            options.path = path.string();
            options.port = static_cast<uint16_t>(port);
            options.bindAddress = Ipv4Address(htonl(INADDR_LOOPBACK));
            options.stop = &m_stop;
            m_result = RunServer(options, m_observer);
            // Set after m_result is written. The atomic store publishes the result, so a caller
            // that has seen Done() may read End() without a lock.
            m_done = true;
        });
        // The wait ends in two ways: the engine listens, or it has already given up, for instance
        // because the port was taken. The last term turns the second into false, so that the
        // caller fails at once instead of connecting to nobody.
        return WaitUntil([&] { return m_observer.listening.load() || m_done.load(); }) && !m_done;
    }
    // Repairs path from the window's server on the loopback port.
    void Repair(const fs::path& path, int port, int blockSizeKB) {
        m_thread = std::thread([this, path, port, blockSizeKB] {
            RepairOptions options;
            options.path = path.string();
            options.address = "127.0.0.1";
            options.port = static_cast<uint16_t>(port);
            options.blockSizeKB = blockSizeKB;
            options.stop = &m_stop;
            m_result = RunRepair(options, m_observer);
            m_done = true;
        });
    }
    bool Done() const { return m_done; }
    // Meaningful only once Done() is true; until then the thread may still be writing m_result.
    ExchangeEnd End() const { return m_result.end; }

private:
    struct Observer : ExchangeObserver {
        // Written in the engine's callback while Serve polls it from the test's thread, hence
        // atomic.
        std::atomic<bool> listening = false;
        void OnEvent(const ExchangeEvent& event) override {
            if (event.kind == ExchangeEventKind::Listening) listening = true;
        }
    };
    StopSignal m_stop;
    Observer m_observer;
    ExchangeResult m_result;
    std::atomic<bool> m_done = false;
    std::thread m_thread;
};

// A peer of another version, by hand from the wire's bytes: as a server it
// answers any offer "NOVER"; as a client it offers "0.9999 ". Either way it
// then waits for the window to close the connection.
class OtherVersionPeer {
public:
    ~OtherVersionPeer() {
        // Joined before the listening socket is closed, since the thread accepts on that
        // descriptor. The thread comes to its end when the window closes the connection that Drain
        // is reading.
        if (m_thread.joinable()) m_thread.join();
        if (m_listening >= 0) close(m_listening);
    }
    bool Refuse(int port) {
        m_listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(port);
        const int one = 1;
        // Allows the bind while closed connections of an earlier socket still linger on the port.
        // It has an effect only if it is set before bind.
        setsockopt(m_listening, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(m_listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listening, 1) != 0)
            return false;
        // A client that offered the summary exchange first comes back with the exchange of lists.
        m_thread = std::thread([fd = m_listening] {
            // Two connections at most. An offer of "3.0000 " is refused and the loop waits for the
            // second attempt; a first offer of anything else ends the loop after one connection.
            for (int connection = 0; connection < 2; ++connection) {
                const int s = accept(fd, nullptr, nullptr);
                char offer[8] = {};
                // MSG_WAITALL gathers all eight bytes even if they come in pieces. A smaller count
                // means that the connection ended or failed, and then nothing is answered.
                const bool offered = recv(s, offer, sizeof offer, MSG_WAITALL) == sizeof offer;
                // Six bytes are the five letters and the literal's closing zero. MSG_NOSIGNAL
                // makes a send on a closed connection return an error instead of raising SIGPIPE,
                // which would end the whole test run.
                if (offered) send(s, "NOVER", 6, MSG_NOSIGNAL);
                Drain(s);
                if (!offered || std::string(offer, 7) != "3.0000 ") break;
            }
        });
        // The socket listens before the thread is started, so the window may connect at once: the
        // kernel holds the connection until accept takes it.
        return true;
    }
    void Offer(int port) {
        m_thread = std::thread([port] {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = Loopback(port);
            // Eight bytes again, seven characters and the closing zero. If the connect fails
            // nothing is sent, and Drain closes the socket just the same, because its recv fails
            // at once.
            if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                send(s, "0.9999 ", 8, MSG_NOSIGNAL);
            Drain(s);
        });
    }

private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    // Until the other side closes (its worker ends the exchange after the box).
    static void Drain(int s) {
        char rest[64];
        // recv returns 0 when the other side has closed and a negative value on an error; both end
        // the loop. Reading everything before the close matters: closing a TCP socket with unread
        // bytes resets the connection, and the window might then lose the answer it was sent.
        while (recv(s, rest, sizeof rest, 0) > 0) {
        }
        close(s);
    }
    int m_listening = -1;
    std::thread m_thread;
};

// Each control of the window with the focus.
const int kFocusable[] = {IDC_SERVER,      IDC_CLIENT,   IDC_FILE_PATH, IDC_CHOOSE_FILE,
                          IDC_BLOCK_SIZE,  IDC_ADDRESS,  IDC_PORT,      IDC_START,
                          IDC_CHECK_STATS, IDC_CALC_CRC, IDOK};

}  // namespace

// The hint is a placeholder and not the edit's text. As text it would mix with the typed
// characters, and the form would take it for the name of a file.
TEST_F(Window, WhatIsTypedIntoTheFreshFileEditIsTheWholeName) {
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        QLineEdit* edit = Edit(dlg, IDC_FILE_PATH);
        EXPECT_EQ(edit->text().toStdString(), "");
        EXPECT_EQ(edit->placeholderText().toStdString(), "EnterFileName");
        QTest::mouseClick(edit, Qt::LeftButton);
        QTest::keyClicks(edit, QString::fromStdString(m_file.string()));
        Click(dlg, IDC_CHECK_STATS);
        EXPECT_EQ(Text(dlg, IDC_FILE_STATUS), "File " + m_file.string() + " opened Sucessfully");
        // Emptied again, the edit hints again, and the form reads no name.
        edit->clear();
        Click(dlg, IDC_CHECK_STATS);
        EXPECT_EQ(Text(dlg, IDC_FILE_STATUS), "Please Enter a Filename");
    });
}

TEST_F(Window, ReturnAndEscEndNothingUnlessQuitHasTheFocus) {
    // Idle, in client mode with no file named, so that a pressed Start or
    // file command starts nothing.
    for (int id : kFocusable) {
        // Each pair of control and key gets a dialog of its own, since a closed window or a moved
        // focus would carry over into the next pair.
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            CMendleDlg dlg;
            bool open = true;
            std::vector<std::string> asked;
            const intptr_t result = RunInDialog(dlg, [&] {
                BoxAnswerer boxes;
                // Return on the chooser's button opens the chooser: it is closed unanswered.
                ChooserAnswerer choosers([](QFileDialog* chooser) { chooser->reject(); });
                Click(dlg, IDC_CLIENT);
                Edit(dlg, IDC_FILE_PATH)->clear();
                dlg.ControlWidget(id)->setFocus();
                ASSERT_EQ(dlg.Window()->focusWidget(), dlg.ControlWidget(id)) << id;
                QTest::keyClick(dlg.ControlWidget(id), key);
                if (id == IDC_CHOOSE_FILE && key != Qt::Key_Escape) {
                    // The wait lets the chooser open and be rejected before the state of the
                    // window is read; Escape on the same button opens none.
                    EXPECT_TRUE(WaitUntil([&] { return choosers.Folders().size() == 1u; }));
                }
                open = dlg.IsOpen();
                asked = boxes.Texts();
                EXPECT_FALSE(exchange_control::Running()) << id;
            });
            const bool quits = id == IDOK && key != Qt::Key_Escape;
            EXPECT_EQ(open, !quits) << "control " << id << " key " << key;
            // IDOK can only come from Quit. A dialog that is still open when the steps are over is
            // ended by RunInDialog, and its result is then IDCANCEL.
            EXPECT_EQ(result, quits ? IDOK : IDCANCEL) << "control " << id << " key " << key;
            EXPECT_TRUE(asked.empty()) << "control " << id << ": idle, nothing is asked";
        }
    }

    // Working: everything but Stop and Quit is disabled; Esc still ends
    // nothing, Return on Quit asks first and Return on Stop stops.
    struct Case {
        int focus;
        Qt::Key key;
        bool asks;
        bool stops;
    };
    // Escape is tried on the two controls that stay enabled. Return on Quit must ask and leave the
    // server running; Return on Stop must end the work without asking.
    const Case working[] = {
        {IDOK, Qt::Key_Escape, false, false},
        {IDC_START, Qt::Key_Escape, false, false},
        {IDOK, Qt::Key_Return, true, false},
        {IDC_START, Qt::Key_Return, false, true},
    };
    for (const auto& [focus, key, asks, stops] : working) {
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            StartWaitingServer(dlg);
            BoxAnswerer boxes;  // answers Ok, which is no "Stop and Quit"
            dlg.ControlWidget(focus)->setFocus();
            QTest::keyClick(dlg.ControlWidget(focus), key);
            EXPECT_TRUE(dlg.IsOpen()) << focus << " " << key;
            EXPECT_EQ(boxes.Texts(),
                      asks ? std::vector<std::string>{kQuitWhileServingText} : std::vector<std::string>{})
                << focus << " " << key;
            // For the row that stops, the wait may take up to five seconds. For the others it is
            // meant to run out: 200 ms in which the work must not end.
            EXPECT_EQ(WaitUntil([] { return !exchange_control::Running(); }, stops ? 5000 : 200), stops)
                << focus << " " << key;
            // The rows that did not stop the server still have it listening; it has to end before
            // the dialog goes and the next row opens.
            if (exchange_control::Running()) Click(dlg, IDC_START);
            EXPECT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
        });
    }
}

TEST_F(Window, AfterEachChangeTheFocusStartsTheNextActionAndReturnThereQuitsNothing) {
    // Nobody listens on this port, so a Connect that Return starts is refused and ends instead of
    // hanging.
    const int closedPort = FreePort();
    // Wraps a way of pressing Stop so that the act returns only when the work is over, because the
    // focus is checked right after it. The press is captured by value: the closure is kept in the
    // table long after this call has returned.
    const auto stopOf = [](std::function<void(CMendleDlg&)> press) {
        return [press](CMendleDlg& dlg) {
            press(dlg);
            ASSERT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
        };
    };
    struct Case {
        const char* name;
        bool server;                           // a waiting server first, else client mode
        std::function<void(CMendleDlg&)> act;  // leaves nothing running
        int focus;                             // where the focus is then
        bool returnRuns;                       // Return there starts work again
    };
    // Where a field is at fault, the focus goes to that field and Return there starts nothing.
    // Where the work simply ended, it goes to the start button, and Return there starts work anew.
    const Case cases[] = {
        {"a mouse Stop", true, stopOf([](CMendleDlg& dlg) { Click(dlg, IDC_START); }), IDC_START, true},
        {"Alt+T", true,
         stopOf([](CMendleDlg& dlg) { QTest::keyClick(dlg.Window(), Qt::Key_T, Qt::AltModifier); }),
         IDC_START, true},
        {"Space on Stop", true,
         stopOf([](CMendleDlg& dlg) { QTest::keyClick(dlg.ControlWidget(IDC_START), Qt::Key_Space); }),
         IDC_START, true},
        {"no file name", false,
         [](CMendleDlg& dlg) {
             Edit(dlg, IDC_FILE_PATH)->clear();
             Click(dlg, IDC_START);
         },
         IDC_FILE_PATH, false},
        {"no address", false,
         [](CMendleDlg& dlg) {
             Edit(dlg, IDC_ADDRESS)->clear();
             Click(dlg, IDC_START);
         },
         IDC_ADDRESS, false},
        {"a file that cannot be opened", false,
         [this](CMendleDlg& dlg) {
             Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString((m_dir / "missing").string()));
             ASSERT_TRUE(ClickAndWait(dlg, IDC_START));
         },
         IDC_FILE_PATH, false},
        {"Calc CRC-32 of a missing file", false,
         [this](CMendleDlg& dlg) {
             Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString((m_dir / "missing").string()));
             Click(dlg, IDC_CALC_CRC);
         },
         IDC_FILE_PATH, false},
        {"the end of Calc CRC-32", false,
         [](CMendleDlg& dlg) { ASSERT_TRUE(ClickAndWait(dlg, IDC_CALC_CRC)); }, IDC_START, true},
    };
    for (const auto& [name, server, act, focus, returnRuns] : cases) {
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            BoxAnswerer boxes;
            if (server) {
                StartWaitingServer(dlg);
                // The starting point of the rows for Stop: with the work under way the focus is
                // already on the start button, so Space and Return reach it without a click.
                ASSERT_EQ(dlg.Window()->focusWidget(), dlg.ControlWidget(IDC_START)) << name << ": on Stop";
            } else {
                Click(dlg, IDC_CLIENT);
                Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
                Edit(dlg, IDC_ADDRESS)->setText(QStringLiteral("127.0.0.1"));
                Edit(dlg, IDC_PORT)->setText(QString::number(closedPort));
            }
            act(dlg);
            QWidget* focused = dlg.Window()->focusWidget();
            EXPECT_EQ(focused, dlg.ControlWidget(focus)) << name;
            ASSERT_NE(focused, nullptr) << name;
            // A marker that is not Started. Work started by act must not count, so after this line
            // Started can only come from the Return key below.
            dlg.m_lastStart = StartResult::Stopping;  // no start command since
            QTest::keyClick(focused, Qt::Key_Return);
            EXPECT_TRUE(dlg.IsOpen()) << name << ": Return quits nothing";
            EXPECT_EQ(dlg.m_lastStart == StartResult::Started, returnRuns) << name << ": as its caption says";
            if (exchange_control::Running()) Click(dlg, IDC_START);
            EXPECT_TRUE(WaitUntil([] { return !exchange_control::Running(); })) << name;
        });
    }
}

TEST_F(Window, IsANormalMainWindowThatGrowsSideways) {
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        DialogWindow* window = dlg.Window();
        EXPECT_EQ(window->windowModality(), Qt::NonModal);
        EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_TRUE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
        const QSize opening = window->size();
        // The opening size is the minimum, so the checks below only ever widen the window and then
        // take it back.
        EXPECT_EQ(window->minimumSize(), opening) << "it never shrinks below the form";
        EXPECT_GT(window->maximumWidth(), opening.width());

        struct Follows {
            int id;
            int dx;      // how far it moves
            int dwidth;  // how much it widens
        };
        const int grow = 240;
        // The edits and status lines take up the whole 240 px. What stands to their right moves by
        // the same amount and keeps its width, and the mode buttons on the left stay where they
        // are.
        const Follows follows[] = {
            {IDC_FILE_PATH, 0, grow},   {IDC_ADDRESS, 0, grow},     {IDC_CONN_STATUS, 0, grow},
            {IDC_CONN_DETAIL, 0, grow}, {IDC_FILE_STATUS, 0, grow}, {IDC_PROGRESS, 0, grow},
            {IDC_BLOCK_SIZE, grow, 0},  {IDC_BLOCK_SPIN, grow, 0},  {IDC_PORT, grow, 0},
            {IDC_CHOOSE_FILE, grow, 0}, {IDC_START, grow, 0},       {IDOK, grow, 0},
            {IDC_SERVER, 0, 0},         {IDC_CLIENT, 0, 0},
        };
        std::vector<QRect> before;
        for (const auto& f : follows) before.push_back(dlg.ControlWidget(f.id)->geometry());
        window->resize(opening.width() + grow, opening.height());
        // The window system may apply the size later, so the geometry is read only after the new
        // width has arrived.
        ASSERT_TRUE(WaitUntil([&] { return window->width() == opening.width() + grow; }));
        for (size_t i = 0; i < std::size(follows); ++i) {
            const QRect now = dlg.ControlWidget(follows[i].id)->geometry();
            EXPECT_EQ(now.x(), before[i].x() + follows[i].dx) << follows[i].id;
            EXPECT_EQ(now.width(), before[i].width() + follows[i].dwidth) << follows[i].id;
            EXPECT_EQ(now.y(), before[i].y()) << follows[i].id;
        }
        // A wider File edit shows a longer path whole, and needs no tooltip for it.
        // (As long as the widened edit holds at the dialog's font, which follows the desktop's.)
        const QFontMetrics metrics = Edit(dlg, IDC_FILE_PATH)->fontMetrics();
        // Holds back 20 px, because the edit's frame and margins leave the text less than the full
        // width.
        const int widened = dlg.ControlWidget(IDC_FILE_PATH)->width() - 20;
        std::string path = "/srv/images/damaged.img";
        // Lengthens the folder's name by one letter at a time and keeps the last path that fits;
        // 400 only bounds the loop. The assertion after it makes sure that this path is too wide
        // for the edit before it grew, without which the tooltip checks would show nothing.
        for (int i = 0; i < 400; ++i) {
            const std::string longer =
                "/srv/images/" + std::string(static_cast<size_t>(i), 'x') + "/damaged.img";
            if (metrics.horizontalAdvance(QString::fromStdString(longer)) > widened) break;
            path = longer;
        }
        ASSERT_GT(metrics.horizontalAdvance(QString::fromStdString(path)), before[0].width());
        Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(path));
        EXPECT_EQ(Edit(dlg, IDC_FILE_PATH)->toolTip(), Edit(dlg, IDC_FILE_PATH)->accessibleDescription())
            << "what the edit is for, again";
        window->resize(opening);
        ASSERT_TRUE(WaitUntil([&] { return window->size() == opening; }));
        // The tooltip has two uses: it gives the whole path while the edit cuts it, and the
        // description of the edit while the path fits.
        EXPECT_EQ(Edit(dlg, IDC_FILE_PATH)->toolTip().toStdString(), path)
            << "cut again: the tooltip is back";
        // Growing and shrinking must leave no drift: after the way back each control stands on the
        // pixel where it opened.
        for (size_t i = 0; i < std::size(follows); ++i) {
            EXPECT_EQ(dlg.ControlWidget(follows[i].id)->geometry(), before[i]) << follows[i].id;
        }

        // Its rows have nothing to give more height to: it grows sideways only.
        EXPECT_EQ(window->maximumHeight(), opening.height());
        // As wide as a large screen: the form in the middle, widened by at most
        // its own width, its buttons beside the lines they act on.
        const QRect server = dlg.ControlWidget(IDC_SERVER)->geometry();
        const QRect quit = dlg.ControlWidget(IDOK)->geometry();
        window->resize(opening.width() * 3, opening.height());
        ASSERT_TRUE(WaitUntil([&] { return window->width() == opening.width() * 3; }));
        const QRect wideServer = dlg.ControlWidget(IDC_SERVER)->geometry();
        const QRect wideQuit = dlg.ControlWidget(IDOK)->geometry();
        // At opening size the form reaches from the Server button to Quit. It may gain at most one
        // opening width, although the window gained two; the rest becomes margin.
        EXPECT_LE(wideQuit.right() - wideServer.left(), quit.right() - server.left() + opening.width());
        const int left = wideServer.left() - server.left();
        // left is how far the Server button has moved in. For the right side, the margin that the
        // form already had at opening size, opening.width() - quit.right(), is taken off, so that
        // both numbers are the added margin alone.
        const int right = (window->Surface()->width() - wideQuit.right()) - (opening.width() - quit.right());
        EXPECT_GT(left, 0);
        // One pixel of difference is allowed because an odd remainder does not halve.
        EXPECT_NEAR(left, right, 1);
    });
}

// The desktop's font for a while, as the desktop would set it before the window opens.
class DesktopFont {
public:
    explicit DesktopFont(qreal points) : m_was(QApplication::font()) {
        // Works on a copy, so m_was still holds the font to put back. The font belongs to the
        // whole application; restoring it in the destructor covers an assertion that leaves the
        // test early.
        QFont font = m_was;
        font.setPointSizeF(points);
        QApplication::setFont(font);
    }
    ~DesktopFont() { QApplication::setFont(m_was); }

private:
    QFont m_was;
};

TEST_F(Window, AtEveryDesktopFontSizeTheControlsKeepTheirPlacesAndTheWindowFitsTheScreen) {
    const DialogTemplate& t = MainDialogTemplate();
    // Two rectangles of the template that share no point: a unit of the dialog
    // gives them at least a pixel apart at any size.
    const auto apart = [](const DialogControlTemplate& a, const DialogControlTemplate& b) {
        // Being clear of each other along one axis is enough. The comparison is <=, so rectangles
        // that merely touch count as apart: one from 10 with width 40 ends at 50, and another may
        // begin at 50.
        return a.x + a.cx <= b.x || b.x + b.cx <= a.x || a.y + a.cy <= b.y || b.y + b.cy <= a.y;
    };
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // 6 to 9 pt as desktops set them, 14 and 20 pt for a reader who needs them
    // large (the dialog is then larger than the screen here).
    for (qreal points : {6.0, 9.0, 11.0, 14.0, 20.0}) {
        DesktopFont desktop(points);
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            DialogWindow* window = dlg.Window();
            EXPECT_EQ(window->font().pointSizeF(), points) << "the dialog's font is the desktop's size";
            QWidget* surface = window->Surface();
            // The template's size in dialog units, turned into pixels at the font under test. The
            // checks below use it as the size that the form needs, whatever the screen allows.
            const QSize client = window->MapDialogRect(0, 0, t.cx, t.cy).size();
            EXPECT_EQ(surface->height(), client.height()) << points;
            // The whole frame on the screen: the window no larger than the screen, and placed on it.
            EXPECT_LE(window->width(), available.width()) << points;
            EXPECT_LE(window->height(), available.height()) << points;
            EXPECT_GE(window->x(), available.x()) << points;
            EXPECT_GE(window->y(), available.y()) << points;
            // QRect::bottom() is the last row inside the rectangle, top + height - 1, so the 1 is
            // added back to get the edge.
            EXPECT_LE(window->y() + window->height(), available.bottom() + 1) << points;
            // The exact size is asked for only when the form needs at most half the screen's
            // height. At larger fonts the window may have to be smaller than the form, and the
            // scroll area takes over.
            if (client.height() <= available.height() / 2) {
                EXPECT_EQ(window->size(), client) << points << ": room enough, the template's size";
                auto* area = window->findChild<QScrollArea*>();
                EXPECT_FALSE(area->horizontalScrollBar()->isVisible()) << points << ": nothing to scroll";
                EXPECT_FALSE(area->verticalScrollBar()->isVisible()) << points << ": nothing to scroll";
            }
            // Every part of the surface can be scrolled to.
            auto* scroll = window->findChild<QScrollArea*>();
            ASSERT_NE(scroll, nullptr);
            // A maximum of surface minus viewport is just enough to bring the last pixel into
            // view: 900 px of form in 700 px of view need a range of 200. If the view is the
            // larger one, the range is 0.
            EXPECT_EQ(scroll->horizontalScrollBar()->maximum(),
                      std::max(0, surface->width() - scroll->viewport()->width()))
                << points;
            EXPECT_EQ(scroll->verticalScrollBar()->maximum(),
                      std::max(0, surface->height() - scroll->viewport()->height()))
                << points;
            std::vector<std::pair<const DialogControlTemplate*, QWidget*>> shown;
            for (const DialogControlTemplate& c : t.controls) {
                // Captions share the number IDC_STATIC, so they cannot be looked up by it, and
                // hidden controls have no place on the form to check.
                if (c.id == IDC_STATIC || (c.style & WS_HIDDEN) != 0) continue;
                shown.push_back({&c, dlg.ControlWidget(c.id)});
            }
            for (const auto& [c, widget] : shown) {
                ASSERT_NE(widget, nullptr) << c->id;
                // geometry() is relative to the parent. With the surface as the parent of all
                // these controls, the comparisons with its rectangle and among the controls are in
                // one system of coordinates.
                EXPECT_EQ(widget->parentWidget(), surface) << c->id;
                EXPECT_TRUE(surface->rect().contains(widget->geometry())) << points << ": " << c->id;
                // Reachable: scrolled to where the window shows it whole (a line
                // wider than the window: its whole height, the scroll range the rest).
                scroll->ensureWidgetVisible(widget, 0, 0);
                // Both rectangles are taken to the window's coordinates: the control moves with
                // the scrolled surface, while the viewport stays where it is.
                const QRect view(scroll->viewport()->mapTo(window, QPoint(0, 0)), scroll->viewport()->size());
                QRect onWindow(widget->mapTo(window, QPoint(0, 0)), widget->size());
                if (onWindow.width() > view.width())
                    if (onWindow.width() > view.width()) {
                        onWindow.setLeft(view.left());
                        onWindow.setWidth(view.width());
                    }
                EXPECT_TRUE(view.contains(onWindow)) << points << ": " << c->id << " out of sight";
                for (const auto& [other, otherWidget] : shown) {
                    // The template decides which pairs count. Controls that share points there may
                    // share pixels here too.
                    if (other == c || !apart(*c, *other)) continue;
                    EXPECT_FALSE(widget->geometry().intersects(otherWidget->geometry()))
                        << points << ": " << c->id << " overlaps " << other->id;
                }
            }
        });
    }
}

// A style sheet for the application, as -stylesheet sets it, for a while.
class AppStyleSheet {
public:
    explicit AppStyleSheet(const char* sheet) { qApp->setStyleSheet(QString::fromLatin1(sheet)); }
    // The sheet applies to the whole application, so it is taken off even when an assertion leaves
    // the test early; otherwise the tests after this one would measure styled controls.
    ~AppStyleSheet() { qApp->setStyleSheet(QString()); }
};

TEST_F(Window, UnderAStyleSheetEveryTextFitsInTheDialogsFaceAndEveryControlShows) {
    const char* const sheets[] = {
        "QLineEdit { color: #000000; }",
        // A face of the sheet's own: the headings take the width it needs.
        "QLabel { font-weight: bold; }",
        "QWidget { background-color: #202124; color: #e8eaed; }"
        " QLineEdit { background-color: #303134; border: 1px solid #5f6368; }"
        " QPushButton { background-color: #3c4043; border: 1px solid #8ab4f8; padding: 2px 6px; }",
    };
    const DialogTemplate& t = MainDialogTemplate();
    for (const char* sheet : sheets) {
        AppStyleSheet styled(sheet);
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            QWidget* surface = dlg.Window()->Surface();
            const QString face = dlg.Window()->font().family();
            for (QWidget* widget : surface->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                // isVisibleTo asks whether the widget would show together with the surface, so a
                // control hidden by the form itself is skipped.
                if (!widget->isVisibleTo(surface)) continue;
                // Only the family is compared, since one of the sheets makes the labels bold and a
                // weight of its own is allowed.
                EXPECT_EQ(widget->font().family(), face) << sheet << ": " << WidgetText(widget).toStdString();
                if (auto* line = dynamic_cast<StaticTextWidget*>(widget)) {
                    EXPECT_FALSE(line->IsElided()) << sheet << ": " << line->WholeText().toStdString();
                }
                if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                    // The part of the button its style draws the text into, padding and border off.
                    QStyleOptionButton option;
                    option.initFrom(button);
                    option.text = button->text();
                    // A radio button gives part of its width to its mark, so the style has to be
                    // asked for a different element than with a push button.
                    const bool radio = qobject_cast<QRadioButton*>(button) != nullptr;
                    const QRect area = button->style()->subElementRect(
                        radio ? QStyle::SE_RadioButtonContents : QStyle::SE_PushButtonContents, &option,
                        button);
                    // The mark of a mnemonic is not drawn and must not count: "&Quit" is measured
                    // as "Quit".
                    EXPECT_LE(button->fontMetrics().horizontalAdvance(StripMnemonic(button->text())),
                              area.width())
                        << sheet << ": " << WidgetText(widget).toStdString();
                }
            }
            // The frames lie beneath what they hold, whatever they paint.
            const QObjectList stacking = surface->children();
            // Qt paints siblings in the order of the children list, later ones on top. The frame
            // therefore needs a smaller index than what it holds: a sheet that gives widgets a
            // background makes the frame opaque, and higher up it would cover its controls.
            for (const DialogControlTemplate& frame : t.controls) {
                if (frame.kind != ControlKind::GroupBox) continue;
                const QRect framed(frame.x, frame.y, frame.cx, frame.cy);
                QWidget* frameWidget = nullptr;
                // A frame is found by its title, because its number does not tell it from the
                // other captions.
                for (QGroupBox* group : surface->findChildren<QGroupBox*>()) {
                    if (group->title() == QString::fromLatin1(frame.text)) frameWidget = group;
                }
                ASSERT_NE(frameWidget, nullptr) << frame.text;
                for (const DialogControlTemplate& c : t.controls) {
                    if (c.id == IDC_STATIC || c.kind == ControlKind::GroupBox) continue;
                    // Which controls a frame holds is read from the template: both rectangles are
                    // in dialog units, so the font plays no part.
                    if (!framed.contains(QRect(c.x, c.y, c.cx, c.cy))) continue;
                    EXPECT_LT(stacking.indexOf(frameWidget), stacking.indexOf(dlg.ControlWidget(c.id)))
                        << sheet << ": " << frame.text << " over " << c.id;
                }
            }
        });
    }
}

TEST_F(Window, AnOpenWindowFollowsTheDesktopsFontWhenItChanges) {
    // Where a window opened at 14 pt puts everything...
    std::map<int, QRect> fresh;
    QSize freshSize;
    {
        // The inner block ends before the 9 pt font is set. The large dialog is gone by then and
        // the font restored, so the second dialog opens small by itself.
        DesktopFont desktop(14);
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            freshSize = dlg.Window()->size();
            for (const DialogControlTemplate& c : MainDialogTemplate().controls) {
                if (c.id != IDC_STATIC) fresh[c.id] = dlg.ControlWidget(c.id)->geometry();
            }
        });
    }
    // ...one open at 9 pt puts there too once the desktop goes to 14 pt.
    DesktopFont desktop(9);
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        // If both fonts gave the same size, the wait below would be over before anything had
        // changed.
        ASSERT_NE(dlg.Window()->size(), freshSize);
        QFont larger = QApplication::font();
        larger.setPointSizeF(14);
        // Set past the guard, as a change by the desktop would come. The guard still restores the
        // font that it saved before it went to 9 pt.
        QApplication::setFont(larger);
        ASSERT_TRUE(WaitUntil([&] { return dlg.Window()->size() == freshSize; }))
            << dlg.Window()->width() << "x" << dlg.Window()->height();
        EXPECT_EQ(dlg.Window()->font().pointSizeF(), 14);
        for (const auto& [id, rect] : fresh) EXPECT_EQ(dlg.ControlWidget(id)->geometry(), rect) << id;
    });
}

TEST_F(Window, RightToLeftTheFormIsItsMirrorAtAnyWidth) {
    // Qt's -reverse, or a right-to-left language: the same places, read from the right.
    const auto places = [](Qt::LayoutDirection direction, int grow) {
        // The direction belongs to the application. It is set before the dialog is built, so that
        // the form is laid out with it, and goes back to left to right before the result is
        // returned.
        QApplication::setLayoutDirection(direction);
        std::map<int, QRect> rects;
        int width = 0;
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            DialogWindow* window = dlg.Window();
            window->resize(window->width() + grow, window->height());
            EXPECT_TRUE(
                WaitUntil([&] { return window->Surface()->width() >= window->minimumWidth() + grow; }));
            // The width is read together with the places, since a mirror can only be computed from
            // the width of the surface that the controls really stood on.
            width = window->Surface()->width();
            for (const DialogControlTemplate& c : MainDialogTemplate().controls) {
                if (c.id != IDC_STATIC) rects[c.id] = dlg.ControlWidget(c.id)->geometry();
            }
        });
        QApplication::setLayoutDirection(Qt::LeftToRight);
        return std::pair{width, rects};
    };
    for (int grow : {0, 200}) {
        const auto [width, leftToRight] = places(Qt::LeftToRight, grow);
        const auto [mirrorWidth, rightToLeft] = places(Qt::RightToLeft, grow);
        ASSERT_EQ(width, mirrorWidth);
        for (const auto& [id, rect] : leftToRight) {
            // Only x changes: a control 10 px from the left and 50 px wide on a surface of 400 px
            // must stand at 400 - 10 - 50 = 340. Row, width and height stay the same.
            const QRect mirrored(width - rect.x() - rect.width(), rect.y(), rect.width(), rect.height());
            EXPECT_EQ(rightToLeft.at(id), mirrored) << id << " at +" << grow;
        }
        EXPECT_GT(rightToLeft.at(IDC_SERVER).x(), rightToLeft.at(IDC_START).x()) << "the mode on the right";
    }
}

TEST_F(Window, RightToLeftEveryValueStandsNextToItsCaption) {
    // The columns where a line's text is drawn: the first and the last that
    // differ from its background.
    const auto ink = [](QWidget* widget) {
        // Works on a picture of the widget, so it finds where the text really is and not where an
        // alignment flag says it should be. The pixel in the bottom right corner serves as the
        // background colour.
        const QImage image = widget->grab().toImage();
        int first = -1, last = -1;
        const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
        for (int x = 0; x < image.width(); ++x) {
            // One pixel that differs makes the whole column count, and the rest of it is skipped.
            // first is set once and last follows along; both stay -1 for a line without text,
            // which the assertion below catches.
            for (int y = 0; y < image.height(); ++y) {
                if (image.pixel(x, y) == background) continue;
                if (first < 0) first = x;
                last = x;
                break;
            }
        }
        return std::pair{first, last};
    };
    const int values[] = {IDC_CONN_STATUS, IDC_FILE_STATUS, IDC_SEGMENTS, IDC_ACTIVITY, IDC_FILE_SIZE};
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        QApplication::setLayoutDirection(direction);
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            // No file is opened in this test, so the size line is given a text to measure.
            dlg.SetDlgItemText(IDC_FILE_SIZE, "File Size is 4.88 KB");
            for (int id : values) {
                QWidget* line = dlg.ControlWidget(id);
                const auto [first, last] = ink(line);
                ASSERT_GE(first, 0) << id << ": the line shows its text";
                // Where the caption is: at the left, or in the mirror at the right.
                const int gap = direction == Qt::RightToLeft ? line->width() - 1 - last : first;
                EXPECT_LE(gap, 4) << id
                                  << (direction == Qt::RightToLeft ? " right to left" : " left to right");
            }
        });
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }
}

TEST_F(Window, TheTitleNamesTheModeAndTheFileOfTheWork) {
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        const auto title = [&] { return dlg.Window()->windowTitle().toStdString(); };
        EXPECT_EQ(title(), "Mendle");
        Click(dlg, IDC_CLIENT);
        EXPECT_EQ(title(), "Mendle Client");
        Click(dlg, IDC_SERVER);
        EXPECT_EQ(title(), "Mendle Server");
        StartWaitingServer(dlg);
        // The name comes without its folder, and only while the work runs: once it has stopped,
        // the title is back to the mode alone.
        EXPECT_EQ(title(), "good.bin \u2013 Mendle Server");
        Click(dlg, IDC_START);
        ASSERT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
        EXPECT_EQ(title(), "Mendle Server");
    });
}

TEST_F(Window, WhatTheRunningWorkDoesNotReadIsDisabledUntilItEnds) {
    // These are the controls that give the work its input. The start button and Quit are left out
    // because they must stay usable, as Stop and as the way out.
    const int locked[] = {IDC_SERVER,     IDC_CLIENT,  IDC_FILE_PATH, IDC_CHOOSE_FILE, IDC_BLOCK_SIZE,
                          IDC_BLOCK_SPIN, IDC_ADDRESS, IDC_PORT,      IDC_CHECK_STATS, IDC_CALC_CRC};
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        BoxAnswerer boxes;
        StartWaitingServer(dlg);
        for (int id : locked) EXPECT_FALSE(dlg.ControlWidget(id)->isEnabled()) << id;
        EXPECT_TRUE(dlg.ControlWidget(IDC_START)->isEnabled());
        EXPECT_TRUE(dlg.ControlWidget(IDOK)->isEnabled());
        // Stop reads nothing of the form: no box, whatever the edits hold.
        Edit(dlg, IDC_PORT)->setText(QStringLiteral("5198x"));
        Click(dlg, IDC_START);
        ASSERT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
        EXPECT_TRUE(boxes.Texts().empty());
        // A server takes its block size from its client and listens on every address.
        for (int id : locked) {
            // After the end of a server, three of the ten stay disabled, because server mode does
            // not use them. The change to client mode below has to give them back.
            const bool serverOnly = id == IDC_BLOCK_SIZE || id == IDC_BLOCK_SPIN || id == IDC_ADDRESS;
            EXPECT_EQ(dlg.ControlWidget(id)->isEnabled(), !serverOnly) << id;
        }
        Click(dlg, IDC_CLIENT);
        for (int id : locked) EXPECT_TRUE(dlg.ControlWidget(id)->isEnabled()) << id;
    });
}

TEST_F(Window, NoLineOfAnEarlierAttemptStaysBesideTheNextOne) {
    // A Connect to this port is refused, and that leaves a reason on the detail line: the leftover
    // that the second attempt must replace.
    const int closedPort = FreePort();
    struct Case {
        const char* name;
        std::function<void(CMendleDlg&)> next;  // after a Connect refused by the peer
        const char* status;
        const char* detail;
    };
    // Each row spoils one field after the refused Connect. The detail expected afterwards is a
    // single blank, the form's way of showing nothing on that line.
    const Case cases[] = {
        {"no file name", [](CMendleDlg& dlg) { Edit(dlg, IDC_FILE_PATH)->clear(); },
         "Cannot Connect. Please Enter a Filename", " "},
        {"a file that cannot be opened",
         [this](CMendleDlg& dlg) {
             Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString((m_dir / "missing").string()));
         },
         "Not Connected. Check the File name", " "},
        // The advice names what to mend; the address is there.
        {"a block size the form refuses", [](CMendleDlg& dlg) { Retype(dlg, IDC_BLOCK_SIZE, "2000"); },
         "Not Connected. Check the BlockSize (KB)", " "},
        {"a port the form cannot hold", [](CMendleDlg& dlg) { Retype(dlg, IDC_PORT, "70000"); },
         "Not Connected. Check the Port", " "},
        {"a port that is no number", [](CMendleDlg& dlg) { Retype(dlg, IDC_PORT, "abc"); },
         "Not Connected. Check the Port", " "},
        {"no address", [](CMendleDlg& dlg) { Edit(dlg, IDC_ADDRESS)->clear(); },
         "Not Connected. No Address Entered", " "},
    };
    for (const auto& [name, next, status, detail] : cases) {
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            BoxAnswerer boxes;
            Click(dlg, IDC_CLIENT);
            Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
            Edit(dlg, IDC_ADDRESS)->setText(QStringLiteral("127.0.0.1"));
            Edit(dlg, IDC_PORT)->setText(QString::number(closedPort));
            ASSERT_TRUE(ClickAndWait(dlg, IDC_START)) << name;
            ASSERT_EQ(Text(dlg, IDC_CONN_STATUS), "Cannot Connect. Invalid Socket...") << name;
            // Checks the test's own premise: had the refused Connect left the line blank, the
            // comparison after the second attempt would hold without anything having been cleared.
            ASSERT_NE(Text(dlg, IDC_CONN_DETAIL), " ") << name << ": the reason of the refused connect";
            next(dlg);
            ASSERT_TRUE(ClickAndWait(dlg, IDC_START)) << name;
            EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), status) << name;
            EXPECT_EQ(Text(dlg, IDC_CONN_DETAIL), detail) << name;
            // An attempt that fails must also unlock the form and give the button its starting
            // caption back, or the mended field could not be tried again.
            EXPECT_TRUE(dlg.ControlWidget(IDC_BLOCK_SIZE)->isEnabled()) << name;
            EXPECT_EQ(Text(dlg, IDC_START), "Connect") << name;
        });
    }

    // A restarted server: the activity and the bar of the last exchange go.
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        // Leftovers planted by hand: an activity line and a bar at 80 of 100, as an exchange would
        // leave them. RefreshForm carries the member's text to the control.
        dlg.m_strActivity = "Transferred 2341 of 2926";
        dlg.RefreshForm();
        dlg.m_progress.SetRange(0, 100);
        dlg.m_progress.SetPos(80);
        StartWaitingServer(dlg);
        EXPECT_EQ(Text(dlg, IDC_ACTIVITY), "Idle");
        EXPECT_EQ(dlg.m_progress.GetPos(), 0);
        Click(dlg, IDC_START);
        EXPECT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
    });
}

TEST_F(Window, ARefusedPortIsNamedWithItsRangeAndStaysAsTyped) {
    struct Case {
        const char* typed;
        const char* status;
    };
    // 0 and 10001 can be read as numbers and fail the check of the range. 70000 and abc already
    // fail when the form reads the field, so the status line differs while the box is the same for
    // all four.
    const Case cases[] = {
        {"0", "Cannot Connect. Port is out of Range."},
        {"70000", "Not Connected. Check the Port"},
        {"abc", "Not Connected. Check the Port"},
        {"10001", "Cannot Connect. Port is out of Range."},
    };
    for (const auto& [typed, status] : cases) {
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            BoxAnswerer boxes;
            std::vector<std::string> titles;
            // The title can be read only while the box is open, so it is collected as the box
            // shows. BoxAnswerer's own record is used for the texts alone.
            boxes.OnBox([&](QMessageBox* box) { titles.push_back(box->windowTitle().toStdString()); });
            Click(dlg, IDC_CLIENT);
            Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
            Retype(dlg, IDC_PORT, typed);
            Click(dlg, IDC_START);
            EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Port must be a whole number from 1 to 10000"})
                << typed;
            EXPECT_EQ(titles, std::vector<std::string>{"Mendle"}) << typed;
            EXPECT_EQ(Text(dlg, IDC_PORT), typed) << "left to be mended";
            // The focus goes to the field that was refused, so the next key already mends it.
            EXPECT_EQ(dlg.Window()->focusWidget(), dlg.ControlWidget(IDC_PORT)) << typed;
            EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), status) << typed;
            EXPECT_EQ(Text(dlg, IDC_FILE_STATUS), "No File Open") << typed << ": nothing was opened";
            EXPECT_FALSE(exchange_control::Running()) << typed;
        });
    }
}

TEST_F(Window, TheQuitQuestionNamesItsVerbsAndGoesWithTheWork) {
    // The question waits inside the Quit handler; what the user does meanwhile
    // runs in its loop.
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        StartWaitingServer(dlg);
        // Queued before the click, because Click does not return while the question is open. The
        // question runs an event loop of its own, and that loop fires this timer.
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(WaitUntil(BoxOpen));
            QMessageBox* box = OpenMessageBoxes().front();
            EXPECT_EQ(box->windowTitle().toStdString(), "Mendle");
            EXPECT_EQ(box->text().toStdString(), kQuitWhileServingText);
            // Alt and the marked letter press either verb.
            EXPECT_EQ(box->button(QMessageBox::Yes)->text().toStdString(), "&Stop and Quit");
            EXPECT_EQ(box->button(QMessageBox::No)->text().toStdString(), "&Keep Serving");
            // The default is the harmless verb, so a Return pressed by habit keeps the server
            // running.
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
            box->activateWindow();
            // Qt gives shortcuts to the active window, so the box has to be active before Alt+K
            // can reach its button.
            EXPECT_TRUE(WaitUntil([&] { return box->isActiveWindow(); }));
            QTest::keyClick(box, Qt::Key_K, Qt::AltModifier);
            // If the key closed nothing, the box is answered by a click. Otherwise the Click on
            // Quit further down would never return, and the test would hang instead of fail.
            if (!WaitUntil([] { return !BoxOpen(); })) {
                ADD_FAILURE() << "Alt+K answered nothing";
                box->button(QMessageBox::No)->click();
            }
        });
        Click(dlg, IDOK);
        EXPECT_TRUE(dlg.IsOpen());
        EXPECT_TRUE(exchange_control::Running()) << "Keep Serving";
        Click(dlg, IDC_START);
        EXPECT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
    });
    // The second half asks the other way round: the work ends while the question is still open,
    // and the question has to go by itself. The two flags are set inside the dialog's run and
    // checked once it is over.
    CMendleDlg behind;
    bool closedByItself = false;
    bool openAfter = false;
    RunInDialog(behind, [&] {
        StartWaitingServer(behind);
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(WaitUntil(BoxOpen));
            // The window stays usable: Stop ends the work behind the question.
            Click(behind, IDC_START);
            // No BoxAnswerer exists at this point, so a box that disappears here was closed by the
            // window itself and not by an answer.
            closedByItself = WaitUntil([] { return !BoxOpen(); });
        });
        Click(behind, IDOK);
        openAfter = behind.IsOpen();
        // Click returns only after the question has gone. By then the Stop pressed behind it has
        // ended the server, and the window must still be open.
        EXPECT_FALSE(exchange_control::Running());
        // Nothing runs any more: Quit ends the window without a question.
        BoxAnswerer boxes;
        Click(behind, IDOK);
        EXPECT_FALSE(behind.IsOpen());
        EXPECT_TRUE(boxes.Texts().empty());
    });
    EXPECT_TRUE(closedByItself);
    EXPECT_TRUE(openAfter) << "a question that went by itself quits nothing";
}

TEST_F(Window, EveryControlSaysWhatItDoesInItsTooltip) {
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        std::vector<int> controls(std::begin(kFocusable), std::end(kFocusable));
        controls.push_back(IDC_BLOCK_SPIN);
        for (int id : controls) {
            QWidget* widget = dlg.ControlWidget(id);
            EXPECT_FALSE(widget->toolTip().isEmpty()) << id;
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
            ASSERT_NE(accessible, nullptr) << id;
            // A screen reader speaks the description and the mouse shows the tooltip; both have to
            // say the same.
            EXPECT_EQ(accessible->text(QAccessible::Description), widget->toolTip()) << id;
        }
        // The start button's follows its caption.
        std::vector<QString> tips{dlg.ControlWidget(IDC_START)->toolTip()};
        Click(dlg, IDC_CLIENT);
        tips.push_back(dlg.ControlWidget(IDC_START)->toolTip());
        StartWaitingServer(dlg);
        tips.push_back(dlg.ControlWidget(IDC_START)->toolTip());
        Click(dlg, IDC_START);
        ASSERT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
        tips.push_back(dlg.ControlWidget(IDC_START)->toolTip());
        // The four tips belong to the form without a mode, to client mode, to a running server and
        // to a stopped one. Each is compared with those before it, so two states that share a text
        // fail.
        for (size_t i = 0; i < tips.size(); ++i) {
            EXPECT_FALSE(tips[i].isEmpty()) << i;
            for (size_t j = 0; j < i; ++j) EXPECT_NE(tips[i], tips[j]) << i << " " << j;
        }
    });
}

TEST_F(Window, CtrlQQuitsAsQuitDoesAskingWhileWorkRuns) {
    struct Case {
        bool working;
        bool ends;
        std::vector<std::string> asked;
    };
    // Idle, the shortcut ends the dialog with Quit's own result. While a server runs it asks, the
    // answer is no consent, and the dialog stays open.
    const Case cases[] = {
        {false, true, {}},
        {true, false, {kQuitWhileServingText}},
    };
    for (const auto& [working, ends, asked] : cases) {
        CMendleDlg dlg;
        bool open = true;
        const intptr_t result = RunInDialog(dlg, [&] {
            if (working) StartWaitingServer(dlg);
            BoxAnswerer boxes;  // answers Ok, which is no "Stop and Quit"
            // A shortcut is delivered to the active window, so the key must not be sent before the
            // window is active.
            ASSERT_TRUE(WaitUntil([&] { return dlg.Window()->isActiveWindow(); }));
            QTest::keyClick(dlg.Window(), Qt::Key_Q, Qt::ControlModifier);
            open = dlg.IsOpen();
            EXPECT_EQ(boxes.Texts(), asked) << working;
            if (exchange_control::Running()) Click(dlg, IDC_START);
            EXPECT_TRUE(WaitUntil([] { return !exchange_control::Running(); }));
        });
        EXPECT_EQ(open, !ends) << working;
        EXPECT_EQ(result, ends ? IDOK : IDCANCEL) << working;
    }
}

TEST_F(Window, FOneOpensTheAboutBox) {
    CMendleDlg dlg;
    bool opened = false;
    RunInDialog(dlg, [&] {
        // The key click returns only after the About box has closed, so nothing after it could
        // look at the box. This timer fires in the box's own event loop, looks every 5 ms for a
        // visible dialog other than the main one, notes its title and closes it with Escape.
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* about = dynamic_cast<DialogWindow*>(w);
                if (about == nullptr || !about->isVisible() || about == dlg.Window()) continue;
                opened = about->windowTitle() == QStringLiteral("About Mendle");
                QTest::keyClick(about, Qt::Key_Escape);
            }
        });
        probe.start(5);
        QTest::keyClick(dlg.ControlWidget(IDC_FILE_PATH), Qt::Key_F1);
    });
    EXPECT_TRUE(opened);
}

TEST_F(Window, TheBarAndTheTitleReadThePercentAndAStoppedPassLeavesNoBar) {
    Write(m_file, Pattern(300000, 4));
    for (const bool stop : {false, true}) {
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            // The pass only queues for the window; held at each tick of the bar
            // until the window has been looked at, it shows every step.
            std::vector<std::string> titles;
            std::vector<std::string> bars;
            // The gate runs on the thread of the pass. Call takes the look over to the GUI thread
            // and returns when it is done, so the pass waits at each step, and the two vectors are
            // touched by the GUI thread alone.
            dlg.m_crcTickGate = [&](int64_t) {
                gui_bridge::Call([&] {
                    titles.push_back(dlg.Window()->windowTitle().toStdString());
                    auto* bar = qobject_cast<QProgressBar*>(dlg.ControlWidget(IDC_PROGRESS));
                    bars.push_back(bar->isTextVisible() ? bar->text().toStdString() : "");
                    // Stops once, at the 25th look. The check for running work matters because the
                    // same button starts work when there is none.
                    if (stop && titles.size() == 25 && exchange_control::Running()) Click(dlg, IDC_START);
                });
            };
            Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
            ASSERT_TRUE(ClickAndWait(dlg, IDC_CALC_CRC));
            // At least 25 looks are needed in both runs, or the indexes below would reach past the
            // end.
            ASSERT_GE(titles.size(), 25u);
            // One step of fifty is 2 %: the title and the bar read the same.
            EXPECT_EQ(titles[0], "2 % \u2013 good.bin \u2013 Mendle");
            EXPECT_EQ(bars[0], "2 %");
            // The entry at index 23 is the 24th of fifty steps, and 24 times 2 % is 48 %.
            EXPECT_EQ(titles[23], "48 % \u2013 good.bin \u2013 Mendle");
            EXPECT_EQ(bars[23], "48 %");
            if (!stop) {
                EXPECT_EQ(titles.size(), 50u) << "every step shown";
                EXPECT_EQ(titles.back(), "100 % \u2013 good.bin \u2013 Mendle");
                EXPECT_EQ(dlg.m_progress.GetPos(), 50) << "a whole pass leaves a full bar";
                EXPECT_NE(Text(dlg, IDC_CRC), "");
            } else {
                EXPECT_EQ(Text(dlg, IDC_ACTIVITY), "CRC-32 Stopped");
                EXPECT_EQ(dlg.m_progress.GetPos(), 0) << "a stopped pass leaves no bar part way";
                EXPECT_EQ(Text(dlg, IDC_CRC), "");
            }
            EXPECT_EQ(dlg.Window()->windowTitle().toStdString(), "Mendle") << "the work has ended";
        });
    }
}

TEST_F(Window, AWholeFilePassReadsToItsEndWhileTheWindowIsBusy) {
    const std::vector<char> data = Pattern(300000, 5);
    Write(m_file, data);
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        std::mutex mutex;
        std::condition_variable ticked;
        int64_t last = 0;
        // Unlike the gate of the test before, this one does not hold the pass: it notes the count
        // and returns. The mutex is needed because the gate and the waiting test are on different
        // threads.
        dlg.m_crcTickGate = [&](int64_t count) {
            const std::lock_guard<std::mutex> lock(mutex);
            last = count;
            ticked.notify_all();
        };
        Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
        Click(dlg, IDC_CALC_CRC);
        {
            // The GUI thread answers nothing meanwhile: a pass that waited on the
            // form would never come to its last tick.
            std::unique_lock<std::mutex> lock(mutex);
            // wait_for blocks the GUI thread without turning its event loop, which WaitUntil would
            // do. The predicate is tested before the wait begins as well, so a last tick that came
            // early is not missed.
            EXPECT_TRUE(ticked.wait_for(lock, std::chrono::seconds(20), [&] { return last == 300000; }))
                << "the pass stood at " << last;
        }
        // Now the event loop turns again, and what the pass had queued for the form arrives.
        ASSERT_TRUE(WaitUntil([] { return !exchange_control::Running(); }, 30000));
        const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
        // The expected checksum comes from zlib over the bytes in memory, independent of the pass
        // that read the file.
        EXPECT_EQ(Text(dlg, IDC_CRC), FormatCrcText(static_cast<uint32_t>(crc32(0, bytes, 300000))));
        EXPECT_EQ(Text(dlg, IDC_ACTIVITY), "Idle");
        EXPECT_EQ(dlg.m_progress.GetPos(), 50) << "the bar took every step in the end";
    });
}

TEST_F(Window, TheBarMovesThroughAWebRepairsChecksumPass) {
    // Sparse copies of 4 GiB, alike: the pass reads a while, and the bar moves
    // on the way, not only once it is done.
    const fs::path good = m_dir / "web.img";
    const fs::path copy = m_dir / "copy.img";
    for (const fs::path& path : {good, copy}) {
        // resize_file needs a file that exists, so an empty one is written first. The added length
        // reads as zeros and, on file systems with sparse files, takes up next to no room.
        Write(path, {});
        fs::resize_file(path, uintmax_t{4} << 30);
    }
    PublishOptions publish;
    publish.path = good.string();
    publish.blockSizeKB = 1024;
    ExchangeObserver quiet;
    ASSERT_EQ(RunPublish(publish, quiet).end, ExchangeEnd::Completed);
    CMendleDlg dlg;
    std::vector<int> during;  // the bar's positions part way, while the pass runs
    // Only positions strictly between the ends count, and only while the activity line says that
    // checksums are being calculated. The reset to the lower end and a jump to the upper one
    // happen even if the bar stands still in between.
    dlg.SetProgressObserver([&](int id, int lower, int upper, int pos) {
        if (id == IDC_PROGRESS && pos > lower && pos < upper && Text(dlg, IDC_ACTIVITY) == kCalculatingText)
            during.push_back(pos);
    });
    RunInDialog(dlg, [&] {
        Click(dlg, IDC_CLIENT);
        Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(copy.string()));
        Edit(dlg, IDC_ADDRESS)->setText(QString::fromStdString("file://" + good.string()));
        ASSERT_TRUE(ClickAndWait(dlg, IDC_START, 120000));
        EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), kCompletedText);
    });
    EXPECT_FALSE(during.empty()) << "the bar stood still through the pass";
    // is_sorted accepts equal neighbours, so the bar may report a position twice, but it must not
    // go back.
    EXPECT_TRUE(std::is_sorted(during.begin(), during.end())) << "and only ever forward";
}

TEST(TransferLine, SaysTheBlocksThePercentTheBytesTheRateAndTheTimeLeft) {
    // The line gives the count and its percent; under the bar, the bytes, the
    // rate and the time left, each whole at the window's narrowest.
    struct Case {
        TransferFigures figures;
        const char* line;
        const char* below;
    };
    // The percent is cut down: 1197 of 2926 is 40.9 and reads 40. There 19611648 bytes in 6 s are
    // 3268608 a second, or 3.1 MiB, and the 28327936 bytes left take 8.7 s, shown as 9. The time
    // comes from the unrounded rate: 3 bytes in 2 s read "1 byte/s", yet 6 more at 1.5 a second
    // give 4 s.
    const Case cases[] = {
        // Before a byte has come: the count alone, as the line always began.
        {{0, 2926, 0, 0, 0}, "Transferred 0 of 2926", ""},
        {{0, 2926, 0, 47939584, 0}, "Transferred 0 of 2926 \u2013 0 %", "0 bytes of 45.7 MiB"},
        // Within the first second: no rate yet.
        {{10, 2926, 163840, 47939584, 0.5}, "Transferred 10 of 2926 \u2013 0 %", "160.0 KiB of 45.7 MiB"},
        {{1197, 2926, 19611648, 47939584, 6.0},
         "Transferred 1197 of 2926 \u2013 40 %",
         "18.7 MiB of 45.7 MiB, 3.1 MiB/s, 9 s left"},
        {{100, 300000, 102400, 307200000, 10.0},
         "Transferred 100 of 300000 \u2013 0 %",
         "100.0 KiB of 293.0 MiB, 10.0 KiB/s, 8 h 19 min left"},
        {{2000, 5000, 2048000, 5120000, 20.0},
         "Transferred 2000 of 5000 \u2013 40 %",
         "2.0 MiB of 4.9 MiB, 100.0 KiB/s, 30 s left"},
        {{2000, 5000, 2048000, 5120000, 2.0},
         "Transferred 2000 of 5000 \u2013 40 %",
         "2.0 MiB of 4.9 MiB, 1000.0 KiB/s, 3 s left"},
        {{7, 9, 700, 900, 70.0},
         "Transferred 7 of 9 \u2013 77 %",
         "700 bytes of 900 bytes, 10 bytes/s, 20 s left"},
        {{3, 9, 3, 9, 2.0}, "Transferred 3 of 9 \u2013 33 %", "3 bytes of 9 bytes, 1 byte/s, 4 s left"},
        // Done: nothing is left to wait for.
        {{2926, 2926, 47939584, 47939584, 12.0},
         "Transferred 2926 of 2926 \u2013 100 %",
         "45.7 MiB of 45.7 MiB, 3.8 MiB/s"},
        {{1, 1, int64_t{5} << 30, int64_t{5} << 30, 100.0},
         "Transferred 1 of 1 \u2013 100 %",
         "5.0 GiB of 5.0 GiB, 51.2 MiB/s"},
        // A server learns the blocks as they are asked for: the percent of the
        // blocks, the bytes sent, the rate and the time left by the blocks.
        {{0, 2738, 0, 0, 0}, "Transferred 0 of 2738", ""},
        {{994, 2738, 16285696, 0, 0.5}, "Transferred 994 of 2738 \u2013 36 %", "15.5 MiB sent"},
        {{994, 2738, 16285696, 0, 5.0},
         "Transferred 994 of 2738 \u2013 36 %",
         "15.5 MiB sent, 3.1 MiB/s, 9 s left"},
        {{2738, 2738, 44859392, 0, 14.0},
         "Transferred 2738 of 2738 \u2013 100 %",
         "42.8 MiB sent, 3.1 MiB/s"},
    };
    for (const auto& [figures, line, below] : cases) {
        // A total of 0 bytes is how a server's figures look. The time left then comes from the
        // blocks: 994 in 5 s leave 1744, which is 8.8 s and reads 9.
        EXPECT_EQ(FormatTransferLine(figures), line);
        EXPECT_EQ(FormatTransferFigures(figures), below) << line;
    }
    // Under an hour the seconds are rounded first and carried over after that: 59.6 becomes 60 and
    // so "1 min 00 s", never "60 s". Less than nothing reads as 0 s.
    const std::pair<double, const char*> spans[] = {
        {0, "0 s"},          {59.4, "59 s"},       {59.6, "1 min 00 s"},
        {185, "3 min 05 s"}, {7620, "2 h 07 min"}, {-3, "0 s"},
    };
    for (const auto& [seconds, text] : spans) EXPECT_EQ(FormatDuration(seconds), text) << seconds;
}

TEST_F(Window, ACompletedExchangeSaysWhatItMovedUnderTheBarUntilTheNextCommand) {
    // Five blocks of 1 KB, the last 904 bytes: the second and the last differ.
    const std::vector<char> good = Pattern(5000, 3);
    std::vector<char> bad = good;
    // Byte 1500 lies in the second block, 1024 to 2047, and byte 4999 in the last one, which
    // begins at 4096. Together 1024 + 904 = 1928 bytes have to move, 1.88 KiB, which the summary
    // shows as 1.9.
    bad[1500] ^= 1;
    bad[4999] ^= 1;
    const fs::path damaged = m_dir / "damaged.bin";
    struct Case {
        bool windowIsClient;
        const char* begins;  // then " in " and the seconds
    };
    const Case cases[] = {
        {true, "Repaired 2 of 5 blocks (1.9 KiB of 4.9 KiB)"},
        {false, "Sent 2 of 5 blocks (1.9 KiB of 4.9 KiB)"},
    };
    for (const auto& [windowIsClient, begins] : cases) {
        Write(damaged, bad);
        CMendleDlg dlg;
        std::vector<std::string> details;
        // Records the texts as they are set. The client's address stands on this line only until
        // "Connections Closed" replaces it, so reading the control at the end would come too late.
        dlg.SetTextObserver([&](int id, const std::string& text) {
            if (id == IDC_CONN_DETAIL) details.push_back(text);
        });
        RunInDialog(dlg, [&] {
            EnginePeer peer;
            const int port = FreePort();
            if (windowIsClient) {
                // The side that listens has to be ready first: here the peer, in the other branch
                // the window, whose status text is waited for before the peer connects.
                ASSERT_TRUE(peer.Serve(m_file, port));
                Click(dlg, IDC_CLIENT);
                Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(damaged.string()));
                Edit(dlg, IDC_ADDRESS)->setText(QStringLiteral("127.0.0.1"));
                Edit(dlg, IDC_PORT)->setText(QString::number(port));
                Retype(dlg, IDC_BLOCK_SIZE, "1");
                EXPECT_EQ(Text(dlg, IDC_SUMMARY), "");
                ASSERT_TRUE(ClickAndWait(dlg, IDC_START));
            } else {
                Click(dlg, IDC_SERVER);
                Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
                Edit(dlg, IDC_PORT)->setText(QString::number(port));
                Click(dlg, IDC_START);
                ASSERT_TRUE(WaitUntil([&] { return Text(dlg, IDC_CONN_STATUS) == kServerStartedText; }));
                peer.Repair(damaged, port, 1);
                ASSERT_TRUE(WaitUntil([] { return !exchange_control::Running(); }, 30000));
            }
            // The window can be done a little before the peer's thread. The result and the
            // repaired file are read only when both have ended.
            ASSERT_TRUE(WaitUntil([&] { return peer.Done(); }, 30000));
            EXPECT_EQ(peer.End(), ExchangeEnd::Completed);
            EXPECT_EQ(Read(damaged), good);
            // The Part's lines stand as they were; the summary is a line of its own.
            EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), kCompletedText);
            EXPECT_EQ(Text(dlg, IDC_CONN_DETAIL), kConnectionsClosedText);
            // This line counts the blocks that had to move, 2 of 2, while the summary counts them
            // against the five of the file.
            EXPECT_EQ(Text(dlg, IDC_ACTIVITY), "Transferred 2 of 2");
            const std::string summary = Text(dlg, IDC_SUMMARY);
            // rfind with position 0 tests how the line begins. The seconds differ from run to run,
            // so only the text before them and the closing " s" are fixed.
            EXPECT_EQ(summary.rfind(std::string(begins) + " in ", 0), 0u) << summary;
            EXPECT_EQ(summary.substr(summary.size() - 2), " s") << summary;
            // It tells of that exchange only: the next command takes it away.
            Click(dlg, IDC_CHECK_STATS);
            EXPECT_EQ(Text(dlg, IDC_SUMMARY), "");
        });
        // A server names the client that came, under "Client Has Connected".
        if (!windowIsClient) {
            // Only the window as server has this line, and it was replaced before the exchange
            // ended, so it is looked for in the record and not on the form.
            EXPECT_NE(std::find(details.begin(), details.end(), "from 127.0.0.1"), details.end())
                << ::testing::PrintToString(details);
        }
    }
}

TEST_F(Window, AVersionOrSizeStopSaysWhatItFoundUnderTheModesLine) {
    Write(m_dir / "short.bin", Pattern(4000, 5));
    enum class Peer { OtherVersion, OtherSize };
    struct Case {
        bool windowIsClient;
        Peer peer;
        const char* status;
        const char* detail;
        const char* box;
    };
    // As a client the window only knows that it was refused, so its lines name its own version or
    // size. As a server it has read the client's offer and can name both sides: 4000 / 1024 is the
    // 3.91 KB and 5000 / 1024 the 4.88 KB of the box.
    const Case cases[] = {
        {true, Peer::OtherVersion, "Not Connected. Enter an Address to a Server",
         "The server does not speak version 1.0006",
         "Versions do not match.\nClient Version 1.0006 \nClosing Connection"},
        {true, Peer::OtherSize, "Not Connected. Check the File and its size",
         "The server's copy is not 5000 bytes long, as this file is",
         "File sizes do not match.\nClient File Size 4.88 KB (5,000 bytes)\nClosing Connection"},
        {false, Peer::OtherVersion, "Server Not Started. Click \"Start Server\"",
         "The client spoke version 0.9999, this server 1.0006",
         "Versions do not match.\nClient Version 0.9999 \nServer Version 1.0006 \nStopping Server"},
        {false, Peer::OtherSize, "Server Not Started. Click \"Start Server\"",
         "The client's copy is 4000 bytes, this file 5000",
         "File Sizes do not match.\nClient File Size 3.91 KB (4,000 bytes)\nServer File Size 4.88 KB (5,000 "
         "bytes)\nStopping Server"},
    };
    for (const auto& [windowIsClient, peerKind, status, detail, box] : cases) {
        const std::string name = std::string(windowIsClient ? "client, " : "server, ") +
                                 (peerKind == Peer::OtherVersion ? "version" : "size");
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            BoxAnswerer boxes;
            std::vector<QMessageBox::Icon> icons;
            boxes.OnBox([&](QMessageBox* shown) { icons.push_back(shown->icon()); });
            // Both peers exist in all four rows, but only one is started. The other has no thread
            // and no socket, and its destructor has nothing to wait for.
            EnginePeer engine;
            OtherVersionPeer other;
            const int port = FreePort();
            if (windowIsClient) {
                if (peerKind == Peer::OtherVersion) {
                    ASSERT_TRUE(other.Refuse(port)) << name;
                } else {
                    ASSERT_TRUE(engine.Serve(m_dir / "short.bin", port)) << name;
                }
                Click(dlg, IDC_CLIENT);
                Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(m_file.string()));
                Edit(dlg, IDC_ADDRESS)->setText(QStringLiteral("127.0.0.1"));
                Edit(dlg, IDC_PORT)->setText(QString::number(port));
                Click(dlg, IDC_START);
            } else {
                StartWaitingServer(dlg);
                // StartWaitingServer chooses the port itself, so the peer learns it from the edit.
                const int listening = std::stoi(Text(dlg, IDC_PORT));
                if (peerKind == Peer::OtherVersion) {
                    other.Offer(listening);
                } else {
                    engine.Repair(m_dir / "short.bin", listening, 16);
                }
            }
            ASSERT_TRUE(WaitUntil([] { return !exchange_control::Running(); }, 30000)) << name;
            // The comparison is with a list of one: a second box about the same stop would fail as
            // surely as a wrong text.
            EXPECT_EQ(boxes.Texts(), std::vector<std::string>{box}) << name;
            EXPECT_EQ(icons, std::vector<QMessageBox::Icon>{QMessageBox::Warning}) << name;
            EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), status) << name;
            EXPECT_EQ(Text(dlg, IDC_CONN_DETAIL), detail) << name;
            EXPECT_EQ(Text(dlg, IDC_SUMMARY), "") << name;
            EXPECT_TRUE(dlg.ControlWidget(IDC_START)->isEnabled()) << name;
        });
    }
}

TEST(SummaryLine, SaysTheBlocksTheBytesAndTheSeconds) {
    struct Case {
        ExchangeSummary summary;
        const char* line;
    };
    // Under a minute the seconds keep one decimal. 59.94 reads 59.9, but 59.96 would round to
    // 60.0, so it already takes the form with minutes: "1 min 00 s".
    const Case cases[] = {
        {{true, 12, 2926, 196608, 47939584, 0.84},
         "Repaired 12 of 2,926 blocks (192.0 KiB of 45.7 MiB) in 0.8 s"},
        {{true, 0, 2926, 0, 47939584, 0.3}, "Repaired 0 of 2,926 blocks (0 bytes of 45.7 MiB) in 0.3 s"},
        {{false, 1, 1, 9, 9, 0.0}, "Sent 1 of 1 blocks (9 bytes of 9 bytes) in 0.0 s"},
        {{true, 16777216, 16777216, int64_t{5} << 30, int64_t{5} << 30, 59.94},
         "Repaired 16,777,216 of 16,777,216 blocks (5.0 GiB of 5.0 GiB) in 59.9 s"},
        // From a minute on, as the time left reads.
        {{false, 3, 9, 3072, 9000, 59.96}, "Sent 3 of 9 blocks (3.0 KiB of 8.8 KiB) in 1 min 00 s"},
        {{true, 3, 9, 3072, 9000, 185.0}, "Repaired 3 of 9 blocks (3.0 KiB of 8.8 KiB) in 3 min 05 s"},
    };
    for (const auto& [summary, line] : cases) EXPECT_EQ(FormatSummaryLine(summary), line);

    // A transfer that did not complete: what it kept, and what is left to do.
    const std::pair<KeptBlocks, const char*> kept[] = {
        {{true, true, 1204, 2739}, "Stopped: 1,204 of 2,739 blocks repaired, run again for the rest"},
        {{true, false, 0, 5}, "Not completed: 0 of 5 blocks repaired, run again for the rest"},
        {{false, true, 994, 2738}, "Stopped: 994 of 2,738 blocks sent"},
        {{false, false, 1000000, 1048577}, "Not completed: 1,000,000 of 1,048,577 blocks sent"},
    };
    // The first flag chooses between repaired and sent, the second between "Stopped" and "Not
    // completed". Only the repairing side is told to run again.
    for (const auto& [blocks, line] : kept) EXPECT_EQ(FormatKeptLine(blocks), line);
}

TEST_F(Window, OpensAsTheLastRunLeftItAndRemembersWhatWasTypedWhenClosed) {
    CMendleDlg dlg;
    // Applied before the dialog runs, so the form opens with these values. The fields are the
    // mode, the file, the address, the port, the block size in KB and the window's placement, left
    // empty here.
    dlg.ApplySettings({1, m_file.string(), "10.0.0.7", 7000, 4, {}});
    RunInDialog(dlg, [&] {
        EXPECT_EQ(dlg.m_radioServer.GetCheck(), 1);
        EXPECT_EQ(g_mode, 1);
        EXPECT_EQ(Text(dlg, IDC_START), "Start Server");
        EXPECT_EQ(Text(dlg, IDC_CONN_STATUS), kServerNotStartedText);
        EXPECT_EQ(dlg.Window()->windowTitle().toStdString(), "Mendle Server");
        EXPECT_EQ(Text(dlg, IDC_FILE_PATH), m_file.string());
        EXPECT_EQ(Text(dlg, IDC_ADDRESS), "10.0.0.7");
        EXPECT_EQ(Text(dlg, IDC_PORT), "7000");
        EXPECT_EQ(Text(dlg, IDC_BLOCK_SIZE), "4");
        // Only the low sixteen bits of the answer are the position, so the rest is masked off
        // before the comparison.
        EXPECT_EQ(dlg.m_spinBlockSize.GetPos() & 0xFFFFu, 4u) << "the arrows stand where the edit does";
        // The address is remembered and shown although a server does not use it, so it is there
        // again when the mode changes to client below.
        EXPECT_FALSE(dlg.ControlWidget(IDC_ADDRESS)->isEnabled());
        EXPECT_EQ(dlg.Window()->focusWidget(), dlg.ControlWidget(IDC_SERVER))
            << "the first focus on the mode";

        // Typed and never started: the close box keeps what the form could start with.
        Click(dlg, IDC_CLIENT);
        Retype(dlg, IDC_FILE_PATH, "typed.bin");
        Retype(dlg, IDC_BLOCK_SIZE, "64");
        Retype(dlg, IDC_PORT, "abc");
        BoxAnswerer boxes;
        dlg.Window()->close();
        EXPECT_FALSE(dlg.IsOpen());
        EXPECT_TRUE(boxes.Texts().empty()) << "closing asks nothing of a value it cannot keep";
    });
    // Read after the dialog has closed, so the values must have been taken while the edits still
    // existed. The fields are judged one by one: the port falls back to the 7000 that was applied,
    // while the block size typed beside it is kept.
    const WindowSettings kept = dlg.SettingsToRemember();
    EXPECT_EQ(kept.mode, 0);
    EXPECT_EQ(kept.filePath, "typed.bin");
    EXPECT_EQ(kept.address, "10.0.0.7");
    EXPECT_EQ(kept.port, 7000) << "the refused port is not kept";
    EXPECT_EQ(kept.blockSizeKB, 64);

    // Kept in the run's own folder, never the user's, and read back whole.
    std::string reason;
    ASSERT_TRUE(SaveWindowSettings(kept, reason)) << reason;
    const char* folder = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(fs::exists(fs::path(folder) / "mendle" / "mendle.conf"));
    // Reads the stored file anew, so this covers the writing and the reading together and not just
    // the values in memory.
    const WindowSettings read = LoadWindowSettings();
    EXPECT_EQ(read.mode, 0);
    EXPECT_EQ(read.filePath, "typed.bin");
    EXPECT_EQ(read.address, "10.0.0.7");
    EXPECT_EQ(read.port, 7000);
    EXPECT_EQ(read.blockSizeKB, 64);
}

TEST_F(Window, TheFirstFocusIsOnTheRememberedClientMode) {
    CMendleDlg dlg;
    // Mode 0 is the client. The first focus has to follow the remembered mode, as it did for the
    // server in the test before.
    dlg.ApplySettings({0, m_file.string(), "127.0.0.1", 5198, 16, {}});
    RunInDialog(dlg, [&] { EXPECT_EQ(dlg.Window()->focusWidget(), dlg.ControlWidget(IDC_CLIENT)); });
}

TEST_F(Window, OpensWhereAndAsLargeAsTheLastRunLeftItAndRemembersWhereItWasClosed) {
    struct Case {
        const char* name;
        int dx, dy, grow;  // from the top left of the screen's room, and beyond the opening size
        bool maximized;
        int dxAfter, dyAfter, growAfter;  // moved and sized so before closing
    };
    const Case cases[] = {
        {"placed and larger", 40, 60, 120, false, 10, 20, 60},
        {"maximized", 40, 60, 120, true, 0, 0, 0},
    };
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    for (const auto& [name, dx, dy, grow, maximized, dxAfter, dyAfter, growAfter] : cases) {
        QSize opening;
        {
            // A dialog opened only to be measured: the opening size depends on the font, so the
            // widths to remember are reckoned from it and not written as numbers.
            CMendleDlg fresh;
            RunInDialog(fresh, [&] { opening = fresh.Window()->size(); });
        }
        WindowSettings settings;
        // Wider only: the window grows sideways.
        settings.placement = {available.x() + dx, available.y() + dy + 40, opening.width() + grow,
                              opening.height(), maximized};
        CMendleDlg dlg;
        dlg.ApplySettings(settings);
        RunInDialog(dlg, [&] {
            DialogWindow* window = dlg.Window();
            EXPECT_EQ(window->isMaximized(), maximized) << name;
            // normalGeometry is the place a maximized window returns to. Its plain geometry would
            // be the size of the screen, which must not be remembered in its stead.
            const QRect normal = maximized ? window->normalGeometry() : window->geometry();
            EXPECT_EQ(normal, QRect(settings.placement.x, settings.placement.y, settings.placement.width,
                                    settings.placement.height))
                << name;
            if (!maximized) {
                // adjusted moves the edges one by one. Left goes 10 px to the right and right goes
                // 10 + 60, so the window is 60 px wider; top and bottom both go down by 20, and
                // the height stays.
                window->setGeometry(normal.adjusted(dxAfter, dyAfter, dxAfter + growAfter, dyAfter));
                ASSERT_TRUE(WaitUntil([&] { return window->geometry() != normal; })) << name;
            }
            window->close();
        });
        const WindowPlacement kept = dlg.SettingsToRemember().placement;
        EXPECT_EQ(kept.maximized, maximized) << name;
        // In the maximized row nothing was moved and the three additions are 0, so the normal
        // place must come out exactly as it went in.
        EXPECT_EQ(QRect(kept.x, kept.y, kept.width, kept.height),
                  QRect(settings.placement.x + dxAfter, settings.placement.y + dyAfter,
                        settings.placement.width + growAfter, settings.placement.height))
            << name;
        // Kept with the other settings and read back whole.
        std::string reason;
        WindowSettings toKeep = dlg.SettingsToRemember();
        ASSERT_TRUE(SaveWindowSettings(toKeep, reason)) << reason;
        const WindowPlacement read = LoadWindowSettings().placement;
        EXPECT_EQ(QRect(read.x, read.y, read.width, read.height),
                  QRect(kept.x, kept.y, kept.width, kept.height))
            << name;
        EXPECT_EQ(read.maximized, maximized) << name;
        // The fixture resets the mode only between tests. Within this loop the next row opens
        // dialogs too, and they must not find the mode that this one left.
        g_mode = -1;
    }
}

TEST(WorkNotice, LongWorkThatEndedBehindOtherWindowsIsToldWithItsOutcome) {
    struct When {
        double seconds;
        bool active;
        bool told;
    };
    // Both conditions have to hold: more than ten seconds and a window that is not active. 10.5 s
    // is told and 10.0 s is not; ten minutes of work in the active window is not told either.
    const When whens[] = {
        {600, false, true}, {10.5, false, true}, {10.0, false, false},
        {3, false, false},  {600, true, false},  {0, true, false},
    };
    for (const auto& [seconds, active, told] : whens)
        EXPECT_EQ(WorthANotice(seconds, active), told) << seconds << " s, active " << active;

    struct Case {
        WorkNotice notice;
        const char* title;
        const char* body;
    };
    // The title is the outcome. The body begins with the last part of the path, followed by the
    // summary, or by the detail if there is no summary, or by nothing if the detail is blank. A
    // path that ends in a slash has no last part and is shown whole.
    const Case cases[] = {
        {ExchangeNotice("/srv/images/damaged.img", kCompletedText, kConnectionsClosedText,
                        "Repaired 12 of 2926 blocks (192.0 KB of 45.7 MB) in 12.3 s"),
         "Operation Completed Sucessfullty",
         "damaged.img: Repaired 12 of 2926 blocks (192.0 KB of 45.7 MB) in 12.3 s"},
        {ExchangeNotice("damaged.img", kConnectionLostStatus, "recv 10.0.0.7:5198: Connection reset by peer",
                        ""),
         "Connection Lost. Operation Not Completed",
         "damaged.img: recv 10.0.0.7:5198: Connection reset by peer"},
        {ExchangeNotice("/srv/good.img", kServerNotStartedText, " ", ""),
         "Server Not Started. Click \"Start Server\"", "good.img"},
        {CrcNotice("/srv/images/big.iso", "CRC-32: 2144DF1C"), "CRC-32: 2144DF1C", "big.iso"},
        {CrcNotice("/srv/images/", kCrcFailedText), "CRC-32 Failed", "/srv/images/"},
    };
    for (const auto& [notice, title, body] : cases) {
        EXPECT_EQ(notice.title, title);
        EXPECT_EQ(notice.body, body);
    }
}

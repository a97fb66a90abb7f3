// One command run through the main form without showing it: the form is
// filled as a user would type it, the mode chosen, the button pressed; each
// change of a status line goes to standard output under the label the window
// shows beside it, the progress bar to standard error when that is a terminal.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "command_line.h"
#include "crc_pass.h"
#include "event_loop.h"
#include "exchange_control.h"
#include "failure_report.h"
#include "file_texts.h"
#include "fleet_server.h"
#include "app_globals.h"
#include "socket_layer.h"
#include "mendle_dlg.h"
#include "message_box.h"
#include "resource_ids.h"
#include "status_labels.h"
#include "win_app.h"

namespace {

// The number of the last stop signal, 0 while none has come. The handler only stores it, since
// little else is allowed inside a handler; the Driver's timer finds it and cancels the work.
std::atomic<int> g_signal{0};

void OnSignal(int number) {
    g_signal = number;
}

// Used only when the form does the work. The fleet server is started before this is reached and
// waits for the same signals on its own thread.
void CatchSignals() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a blocking connect gives up at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Lets status lines and a bar that is redrawn in place share one terminal. Whatever prints a line
// has to call ClearBar first, or the line would start in the middle of the bar.
class TerminalOutput {
public:
    TerminalOutput() : m_barOnTerminal(isatty(STDERR_FILENO) == 1) {}

    void StatusChanged(int id, const std::string& text) {
        const char* label = StatusLabelOf(id);
        // Controls without a label, and texts that are empty or all spaces, give no line, so
        // clearing a status on the form prints nothing.
        if (label == nullptr || text.find_first_not_of(' ') == std::string::npos) return;
        ClearBar();
        std::printf("%s %s\n", label, text.c_str());
        std::fflush(stdout);
    }

    void Progress(int lower, int upper, int pos) {
        if (!m_barOnTerminal) return;
        // An empty range counts as 0 percent. The product is taken in 64 bits, as 100 times a
        // position of 30000000 would overflow an int.
        int percent = upper > lower ? static_cast<int>(100LL * (pos - lower) / (upper - lower)) : 0;
        // The bar is drawn again only when the percentage changes or after ClearBar has wiped it.
        if (percent == m_lastPercent && m_barShown) return;
        m_lastPercent = percent;
        constexpr int kWidth = 40;
        // Integer division rounds down: 37 percent gives 14 of the 40 marks, and spaces fill the
        // rest so that the closing bracket stays in place.
        std::string bar(static_cast<size_t>(kWidth * percent / 100), '#');
        bar.resize(kWidth, ' ');
        std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), percent);
        std::fflush(stderr);
        m_barShown = true;
    }

    void ClearBar() {
        if (!m_barShown) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        m_barShown = false;
    }

private:
    bool m_barOnTerminal;
    bool m_barShown = false;
    int m_lastPercent = -1;
};

// Used by the callbacks without a null test, so RunHeadless sets it before it installs them. It
// points to a local of RunHeadless that lives until the form has closed.
TerminalOutput* g_output = nullptr;

// Runs one command on the form from the event loop. Begin fills in the form and presses the
// buttons, a timer then polls until the work is over, and Finish sets the exit status and closes
// the form.
class Driver {
public:
    Driver(const CommandLine& commandLine, CMendleDlg& dlg) : m_cl(commandLine), m_dlg(dlg) {}

    void Begin() {
        // The observers are set before the form is filled and the buttons pressed, so no status
        // line these cause is missed.
        m_dlg.SetTextObserver([](int id, const std::string& text) { g_output->StatusChanged(id, text); });
        m_dlg.SetProgressObserver(
            [](int, int lower, int upper, int pos) { g_output->Progress(lower, upper, pos); });
        m_dlg.SetDlgItemText(IDC_FILE_PATH, m_cl.file);
        // An option that was not given leaves the form's own value in its field.
        if (m_cl.address) m_dlg.SetDlgItemText(IDC_ADDRESS, *m_cl.address);
        if (m_cl.port) m_dlg.SetDlgItemText(IDC_PORT, *m_cl.port);
        if (m_cl.blockSize) m_dlg.SetDlgItemText(IDC_BLOCK_SIZE, *m_cl.blockSize);

        switch (m_cl.command) {
            case HeadlessCommand::CheckStats:
            case HeadlessCommand::Crc: {
                // Set beforehand because a disabled button runs nothing: the value then still says
                // so, where an older result would mislead.
                m_dlg.m_lastFileCommand = FileCommandResult::NotPressed;
                m_dlg.ClickDlgItem(m_cl.command == HeadlessCommand::Crc ? IDC_CALC_CRC : IDC_CHECK_STATS);
                // A result other than Running is final already, so no timer is needed.
                if (m_dlg.m_lastFileCommand != FileCommandResult::Running) {
                    Finish(ExitStatusOf(m_dlg.m_lastFileCommand));
                    return;
                }
                // The checksum pass runs on its worker: its end sets the result.
                m_timer = StartTimer(2, [this] { PollPass(); });
                return;
            }
            default: break;
        }
        m_dlg.ClickDlgItem(m_cl.command == HeadlessCommand::Server ? IDC_SERVER : IDC_CLIENT);
        Start();
        // Often enough that the program ends within a few ms of its exchange:
        // a repair of a small difference takes well under a second.
        m_timer = StartTimer(2, [this] { Poll(); });
    }

private:
    void Start() {
        // A disabled button is not pressed and starts nothing.
        m_dlg.m_lastStart = StartResult::NotPressed;
        m_dlg.ClickDlgItem(IDC_START);
        m_started = m_dlg.m_lastStart == StartResult::Started;
        // The status is kept, and the first tick of Poll finishes with it.
        if (!m_started) m_status = ExitStatusOf(m_dlg.m_lastStart);
    }

    void PollPass() {
        // m_interrupted makes Cancel a single call however many ticks follow. The poll then goes
        // on until the worker has ended, and the interrupt decides the exit status whatever the
        // work came to.
        if (g_signal != 0 && !m_interrupted) {
            m_interrupted = true;
            exchange_control::Cancel();
        }
        if (exchange_control::Running()) return;
        StopTimer(m_timer);
        Finish(m_interrupted ? kExitInterrupted : ExitStatusOf(m_dlg.m_lastFileCommand));
    }

    void Poll() {
        if (g_signal != 0 && !m_interrupted) {
            m_interrupted = true;
            exchange_control::Cancel();
        }
        // If nothing was started there is nothing to wait for, and m_status already holds the
        // reason.
        if (m_started && exchange_control::Running()) return;
        if (m_started) {
            // Counts as a lost connection if LastEnd leaves the value alone.
            ExchangeEnd end = ExchangeEnd::ConnectionLost;
            exchange_control::LastEnd(end);
            m_status = ExitStatusOf(end);
            m_started = false;
        }
        StopTimer(m_timer);
        Finish(m_interrupted ? kExitInterrupted : m_status);
    }

    // The status is set before EndDialog, which lets DoModal in RunHeadless return.
    void Finish(int status) {
        g_output->ClearBar();
        SetExitCode(status);
        m_dlg.EndDialog(IDOK);
    }

    const CommandLine& m_cl;
    CMendleDlg& m_dlg;
    int m_timer = 0;
    bool m_started = false;
    bool m_interrupted = false;
    int m_status = kExitOk;
};

// The server's --bind and --allow, resolved and checked before anything
// listens; false (with the reason on standard error) when one cannot be used.
bool TakeExchangeSettings(const CommandLine& commandLine) {
    g_settings.lockStep = commandLine.lockStep;
    SetMaxPassThreads(commandLine.threads);
    g_settings.printPeers = true;
    if (commandLine.bindAddress) {
        const auto address = ResolveAddress(*commandLine.bindAddress);
        // This reason stands when the name does not resolve, since CanBindLocally is then not
        // called.
        std::string reason = "no such address";
        if (!address || !CanBindLocally(*address, reason)) {
            std::fprintf(stderr, "%s: cannot listen on %s: %s\n", AfxGetAppName().c_str(),
                         commandLine.bindAddress->c_str(), reason.c_str());
            return false;
        }
        g_settings.bindAddress = address;
    }
    // One host that does not resolve ends the run, so the server never starts with a shorter list
    // than was asked for.
    for (const std::string& host : commandLine.allowHosts) {
        const auto address = ResolveAddress(host);
        if (!address) {
            std::fprintf(stderr, "%s: --allow %s: the name cannot be resolved\n", AfxGetAppName().c_str(),
                         host.c_str());
            return false;
        }
        g_settings.allowed.push_back(*address);
    }
    return true;
}

}  // namespace

int RunHeadless(const CommandLine& commandLine) {
    if (!TakeExchangeSettings(commandLine)) {
        SetExitCode(kExitBadArgument);
        return kExitBadArgument;
    }
    if (commandLine.command == HeadlessCommand::Server && commandLine.repeat) {
        // Many exchanges at once: none of them goes through the form.
        FleetSettings fleet;
        // Options that were not given keep the defaults of the fleet's settings.
        fleet.path = commandLine.file;
        if (commandLine.port)
            fleet.port = static_cast<uint16_t>(std::stoi(*commandLine.port));  // 1..10000, checked
        if (commandLine.maxClients) fleet.maxClients = std::stoi(*commandLine.maxClients);
        if (commandLine.maxPerAddress) fleet.maxPerAddress = *commandLine.maxPerAddress;
        if (commandLine.handshakeTimeoutSeconds)
            fleet.handshakeTimeout = std::chrono::seconds(*commandLine.handshakeTimeoutSeconds);
        if (commandLine.timeoutSeconds) fleet.timeout = std::chrono::seconds(*commandLine.timeoutSeconds);
        fleet.bindAddress = g_settings.bindAddress;
        fleet.allowed = g_settings.allowed;
        fleet.lockStep = g_settings.lockStep;
        const int status = RunFleetServer(fleet);
        SetExitCode(status);
        return status;
    }
    TerminalOutput output;
    g_output = &output;
    CatchSignals();
    // The text of a box goes to standard error and is answered with OK at once, as there is no one
    // to press a button.
    SetMessageBoxHandler([](const std::string& text, const std::string& caption, unsigned) {
        g_output->ClearBar();
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        std::fflush(stderr);
        return IDOK;
    });
    SetFailureReasonListener([](const std::string& reason) {
        g_output->ClearBar();
        std::fprintf(stderr, "%s: %s\n", AfxGetAppName().c_str(), reason.c_str());
        std::fflush(stderr);
    });
    Driver driver(commandLine, g_mainDlg);
    // Posted and not called, so that Begin runs from the event loop once DoModal turns it. The
    // driver stays alive until DoModal has returned.
    PostTask([&driver] { driver.Begin(); });
    g_mainDlg.DoModal();
    // The command's exit status was handed to SetExitCode in Finish; this value does not carry it.
    return 0;
}

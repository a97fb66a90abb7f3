// The fleet's log over RunFleet, and the signals that stop it.
#include "fleet_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <optional>
#include <string_view>
#include <thread>

#include "command_results.h"
#include "file_texts.h"
#include "resource_ids.h"
#include "signal_watch.h"
#include "status_labels.h"
#include "form_texts.h"
#include "status_texts.h"
#include "terminal_output.h"
#include "terminal_texts.h"
#include "engine.h"

namespace {

using Clock = std::chrono::steady_clock;

// The text is cut at 511 characters without notice. The arguments go through C varargs, so each
// must match its specifier exactly: a std::string has to be passed as c_str(), a 64-bit count cast
// to the type the format names.
template <typename... Args>
std::string Formatted(const char* format, Args... args) {
    char text[512] = {};
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

std::string Labelled(int controlId, const std::string& text) {
    return std::string(StatusLabelOf(controlId)) + " " + text;
}

// Ends without a case of their own, Stopped among them, come out as "interrupted". FailureEvent
// therefore words a stopped exchange itself.
const char* ResultName(ExchangeEnd end) {
    switch (end) {
        case ExchangeEnd::Completed: return "completed";
        case ExchangeEnd::VersionStop: return "version stop";
        case ExchangeEnd::SizeStop: return "size stop";
        case ExchangeEnd::ConnectionLost: return "connection lost";
        case ExchangeEnd::BadBlockSize: return "bad block size";
        case ExchangeEnd::BadRequest: return "bad request";
        case ExchangeEnd::ReadFailed: return "read failed";
        case ExchangeEnd::ListTooLong: return "list too long";
        case ExchangeEnd::NoResources: return "no resources";
        default: return "interrupted";
    }
}

// Takes an exchange's log out of the map of those running, if it is there
// (the caller holds the map's mutex; the log ends after it let go).
template <typename Log>
std::unique_ptr<Log> TakeExchange(std::map<uint64_t, std::unique_ptr<Log>>& exchanges, uint64_t id) {
    const auto it = exchanges.find(id);
    if (it == exchanges.end()) return nullptr;
    // Ownership moves to the caller, so the log can do its last work and be destroyed after the
    // map's mutex is released. A second call for the same id finds nothing and gives null.
    std::unique_ptr<Log> log = std::move(it->second);
    exchanges.erase(it);
    return log;
}

// A reason of one of the fleet's bounds names the option that sets it.
std::string WithOption(const ExchangeResult& result) {
    switch (result.cause) {
        case FailureCause::HandshakeDeadline: return result.reason + " (--handshake-timeout)";
        case FailureCause::Silent:
        case FailureCause::ChecksumPassWait: return result.reason + " (--timeout)";
        default: return result.reason;
    }
}

}  // namespace

namespace {

// The length of the UTF-8 sequence at text[at], 0 when none begins there.
size_t Utf8Length(std::string_view text, size_t at) {
    // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
    // fail the range checks below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    // 0xC0 and 0xC1 are left out because they could begin only overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed second byte keeps out what UTF-8 forbids: after E0 and F0 the overlong
        // forms, after ED the surrogates, after F4 code points above U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length is tested first, so that the reads of later bytes stay inside the text. With E2
    // 82 at the very end, at + 3 exceeds the size and the result is 0; the caller then escapes the
    // two bytes one by one.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    // U+0080 to U+009F are controls to a terminal as well.
    if (lead == 0xC2 && byte(at + 1) <= 0x9F) return 0;
    return length;
}

}  // namespace

// Printable ASCII and well-formed UTF-8 pass unchanged, other bytes become \xHH: a tab between a
// and b gives a\x09b. The backslash itself passes, so escaping a text twice gives the same as
// escaping it once, which the logs rely on because Queue escapes again.
std::string EscapedLogText(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            escaped += text[at++];
            continue;
        }
        if (const size_t length = byte >= 0x80 ? Utf8Length(text, at) : 0; length > 0) {
            escaped.append(text.substr(at, length));
            at += length;
            continue;
        }
        // Just one byte is consumed here, so a broken sequence cannot swallow a good character
        // that follows it.
        escaped += Formatted("\\x%02X", byte);
        ++at;
    }
    return escaped;
}

// One writer thread does the output, and the threads that log only add to a queue, so a slow
// terminal or pipe does not hold up an exchange. The self-pipe exists to end a poll in WriteAll
// when Finish is called; -1 marks that it could not be made.
FleetLines::FleetLines(FILE* out, FILE* err) : m_out(out), m_err(err) {
    // What was written through the streams before goes first.
    std::fflush(m_out);
    std::fflush(m_err);
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    // Started last, because Writer uses the streams and the pipe at once.
    m_writer = std::thread([this] { Writer(); });
}

// Finish joins the writer before the pipe is closed; closed earlier, its descriptor could still be
// in the writer's poll.
FleetLines::~FleetLines() {
    Finish();
    if (m_wake[0] >= 0) ::close(m_wake[0]);
    if (m_wake[1] >= 0) ::close(m_wake[1]);
}

void FleetLines::SetDroppedLine(std::function<std::string(uint64_t)> line) {
    // The writer thread runs since the constructor and reads this function, so even setting it up
    // needs the mutex.
    const MutexLock lock(m_mutex);
    m_droppedLine = std::move(line);
}

void FleetLines::SetTick(std::function<void()> tick) {
    const MutexLock lock(m_mutex);
    m_tick = std::move(tick);
}

// Prefixes each line of the text and joins them into one queue entry, so lines of other threads
// cannot come between them. "a" and "b" parted by a line break under "[x] " become "[x] a" and
// "[x] b"; an empty text gives the prefix alone. The splitting and escaping are done before the
// lock is taken.
void FleetLines::Queue(FILE* stream, const std::string& prefix, const std::string& text) {
    std::string all;
    size_t pos = 0;
    for (;;) {
        const size_t end = text.find('\n', pos);
        all += prefix;
        all += EscapedLogText(std::string_view(text).substr(pos, end == std::string::npos ? end : end - pos));
        all += '\n';
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    const MutexLock lock(m_mutex);
    // The caller never waits for room. Beyond the bound on entries or on bytes, or once Finish has
    // begun, the entry is dropped whole and counted once, however many lines it has.
    if (m_finishing || m_queue.size() >= kQueuedLines || m_queuedBytes + all.size() > kQueuedBytes) {
        ++m_dropped;
        return;
    }
    m_queuedBytes += all.size();
    m_queue.push_back({stream, std::move(all)});
    m_changed.notify_one();
}

// May be called again, as happens when a log's destructor calls it and this object's destructor
// follows: the first deadline stays, and a writer already joined is left alone. Lines queued
// before the call are still written as long as the bound allows; later ones are refused.
void FleetLines::Finish() {
    {
        const MutexLock lock(m_mutex);
        if (!m_finishing) {
            m_finishing = true;
            m_finishBy = std::chrono::steady_clock::now() + kFinishBound;
        }
        // The writer can be asleep in two places: this notification wakes it from an empty queue,
        // the byte written below from a poll on a blocked output.
        m_changed.notify_one();
    }
    if (m_wake[1] >= 0) {
        const char byte = 'f';
        (void)!::write(m_wake[1], &byte, 1);
    }
    if (m_writer.joinable()) m_writer.join();
}

// Returns false when the output fails or the finishing bound runs out, perhaps after part of the
// text was written; Writer then treats the output as gone. It must be called without m_mutex,
// which it takes for a moment in each round.
bool FleetLines::WriteAll(FILE* stream, const std::string& text) {
    const int fd = ::fileno(stream);
    if (fd < 0) {
        // A stream of memory: it never blocks.
        const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
        return std::fflush(stream) == 0 && written;
    }
    // Pieces no larger than a pipe takes at once, each written once the
    // output has room, so that the end's wake-up is always heard.
    constexpr size_t kPiece = 4096;
    for (size_t done = 0; done < text.size();) {
        // Before the end there is no time limit: a blocked output is waited for until it takes
        // data or the wake-up comes.
        int waitMs = -1;
        bool finishing = false;
        {
            const MutexLock lock(m_mutex);
            finishing = m_finishing;
            if (m_finishing) {
                // Rounded up, so that 0.4 ms left still gives a wait of 1 ms instead of counting
                // as expired.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    m_finishBy - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                waitMs = static_cast<int>(left.count());
            }
        }
        pollfd waits[2] = {{fd, POLLOUT, 0}, {m_wake[0], POLLIN, 0}};
        // The wake-up ends a wait begun before the end; at the end the bound does.
        const int ready = ::poll(waits, m_wake[0] >= 0 && !finishing ? 2 : 1, waitMs);
        // After an interrupted poll both revents still hold their initial 0, so the round ends
        // below and the time left is worked out anew.
        if (ready < 0 && errno != EINTR) return false;
        if ((waits[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
        // Woken by the pipe and not by the output: the next round sees m_finishing and takes up
        // the deadline. A hang-up goes on to write, whose error then ends the text.
        if ((waits[0].revents & (POLLOUT | POLLHUP)) == 0) continue;
        const ssize_t wrote = ::write(fd, text.data() + done, std::min(kPiece, text.size() - done));
        if (wrote < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        // A write may take fewer bytes than offered; the next round goes on from there.
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// The one loop of the writer thread. It holds m_mutex while it looks at the shared state and lets
// go around the tick and each write. After every such gap it starts over, since lines, drops or
// the end may have come meanwhile. It returns only with the queue empty, so Finish does not cut
// off entries already queued.
void FleetLines::Writer() {
    using SteadyClock = std::chrono::steady_clock;
    SteadyClock::time_point lastTick = SteadyClock::now();
    bool outputGone = false;
    MutexLock lock(m_mutex);
    for (;;) {
        // About once a second the tick, which may queue lines itself.
        if (m_tick && !m_finishing && SteadyClock::now() - lastTick >= std::chrono::seconds(1)) {
            lastTick = SteadyClock::now();
            // A copy is called, because SetTick may replace the member while the mutex is free.
            // The mutex has to be free, because the tick may call Queue, which locks it.
            const std::function<void()> tick = m_tick;
            lock.Unlock();
            tick();
            lock.Lock();
            continue;
        }
        if (m_queue.empty()) {
            // Drained: the lines that could not be queued are told now.
            if (m_dropped > 0 && m_droppedLine && !outputGone) {
                // m_droppedLine is called with the mutex held, so it may build a text but must not
                // queue one.
                const std::string line = m_droppedLine(m_dropped) + "\n";
                // Cleared before the lock is released: lines dropped during the write below then
                // count towards the next report and are not lost.
                m_dropped = 0;
                FILE* const stream = m_out;
                lock.Unlock();
                outputGone = !WriteAll(stream, line);
                lock.Lock();
                continue;
            }
            if (m_finishing) return;
            lock.WaitUntil(m_changed, lastTick + std::chrono::seconds(1));
            continue;
        }
        Line line = std::move(m_queue.front());
        m_queue.pop_front();
        // Takes off exactly what Queue added. The entry in hand no longer counts against the
        // bounds, so it may be held beside a full queue.
        m_queuedBytes -= line.text.size();
        // With the output gone the entries are still taken out, because the loop ends only on an
        // empty queue and Finish waits for that.
        if (outputGone) {
            ++m_dropped;
            continue;
        }
        lock.Unlock();
        outputGone = !WriteAll(line.stream, line.text);
        lock.Lock();
    }
}

// What one exchange shows: its status lines on out and its log on err, each
// under the client's prefix. Transfer counts come at most once a second, and
// the last always.
class FleetFormLog::ExchangeLog final : public ExchangeObserver {
public:
    ExchangeLog(FleetLines& lines, std::string prefix) : m_lines(lines), m_prefix(std::move(prefix)) {}

    void Out(const std::string& text) {
        // A count held back is older than this line, so it has to come out first.
        FlushCount();
        m_lines.Out(m_prefix, text);
    }
    void Err(const std::string& text) {
        FlushCount();
        m_lines.Err(m_prefix, text);
    }

    void OnEvent(const ExchangeEvent& event) override {
        switch (event.kind) {
            case ExchangeEventKind::PeerLetIn: Err(kPeerLetInPrefix + event.text); return;
            case ExchangeEventKind::GoodCopyChanged:
                Err("The good copy has changed: its lists are made again for new exchanges");
                return;
            // Two bare numbers, each on its own line: the announced size, then the block size in
            // KB.
            case ExchangeEventKind::FileAnnounced:
                Err(std::to_string(event.number));
                Err(std::to_string(event.blockSizeKB));
                return;
            case ExchangeEventKind::SizesAgreed:
                Out(Labelled(IDC_SEGMENTS, FormatSegmentsText(event.number)));
                return;
            case ExchangeEventKind::PhaseBegan:
                if (event.phase == ExchangePhase::Checksums) Out(Labelled(IDC_ACTIVITY, kCalculatingText));
                if (event.phase == ExchangePhase::Transfer) Count(0, event.number);
                return;
            // A nonzero number tells that a checksum pass was made for this exchange; zero tells
            // that an existing list was shared.
            case ExchangeEventKind::ListReady:
                Err(Formatted(
                    event.number != 0 ? "Checksum pass made for %d KB blocks" : "List of %d KB blocks shared",
                    event.blockSizeKB));
                return;
            case ExchangeEventKind::ChecksumsDone: Out(Labelled(IDC_ACTIVITY, kIdleText)); return;
            // Escaped here: a line break it holds would make a line of its own.
            case ExchangeEventKind::OddReady: Err(EscapedLogText(event.text)); return;
            case ExchangeEventKind::OddAck: Err(kAckNotReceivedLog); return;
            default: return;
        }
    }

    void OnProgress(const ExchangeProgress& progress) override {
        if (progress.phase == ExchangePhase::Transfer) Count(progress.blocksDone, progress.blocksTotal);
    }

    // "Transferred done of total", at most once a second; the one held back shows before the next line.
    void Count(int64_t done, int64_t total) {
        const std::string text = TransferredText(done, total);
        // A count whose text equals the last one shown adds nothing and is left out, even after a
        // second has passed.
        if (text == m_lastCount) return;
        // With counts at 0.0, 0.3, 0.6 and 1.1 s, the first is shown, the second held, the third
        // takes its place, and the fourth is shown and clears the hold. Had another line come at
        // 0.7 s, the third would have been shown just before it.
        if (m_countShown && Clock::now() - m_lastCountAt < std::chrono::seconds(1)) {
            m_heldCount = text;
            return;
        }
        m_heldCount.clear();
        ShowCount(text);
    }

    void Ended(const ExchangeResult& result, const std::string& programName) {
        (void)programName;
        switch (result.end) {
            case ExchangeEnd::VersionStop:
            case ExchangeEnd::SizeStop: {
                Err(EndTextsOf(result.end).log);
                // Queue starts a new prefixed line at each line break, so the version text is
                // escaped in a copy before StopBoxText builds its message from it.
                ExchangeResult shown = result;
                shown.peerVersion = EscapedLogText(result.peerVersion);
                Err(std::string(result.end == ExchangeEnd::VersionStop ? kVersionMismatchCaption
                                                                       : kFileSizeMismatchCaption) +
                    ": " + StopBoxText(shown, true));
                break;
            }
            default: {
                const EndTexts texts = EndTextsOf(result.end);
                Err(texts.log);
                // Each end says why, beside its status, and a bound's reason which option sets it.
                if (result.end != ExchangeEnd::Completed && !result.reason.empty()) Err(WithOption(result));
                Out(Labelled(IDC_CONN_STATUS, texts.status));
                Out(Labelled(IDC_CONN_DETAIL, kConnectionsClosedText));
                break;
            }
        }
        // Written for every end, mismatch stops included, so each exchange that ends has this one
        // closing line. Out shows a held count before it.
        Out(Formatted("Exchange ended: %d KB blocks, %d blocks sent, %llu bytes sent, %.2f s, %s",
                      result.blockSizeKB, result.blocksMoved,
                      static_cast<unsigned long long>(result.bytesMoved), result.seconds,
                      ResultName(result.end)));
    }

private:
    // Writes to m_lines itself and not through Out, because Out calls FlushCount, which calls
    // this. The time is noted here, so a flushed count also starts a new second.
    void ShowCount(const std::string& text) {
        m_lines.Out(m_prefix, Labelled(IDC_ACTIVITY, text));
        m_countShown = true;
        m_lastCount = text;
        m_lastCountAt = Clock::now();
    }
    // The count held back, if any.
    void FlushCount() {
        if (m_heldCount.empty()) return;
        const std::string held = std::move(m_heldCount);
        // A moved-from string has no specified content, and an empty m_heldCount is what says that
        // nothing is held, so it is cleared explicitly.
        m_heldCount.clear();
        ShowCount(held);
    }

    FleetLines& m_lines;
    const std::string m_prefix;
    bool m_countShown = false;
    Clock::time_point m_lastCountAt{};
    std::string m_lastCount;
    std::string m_heldCount;
};

FleetFormLog::FleetFormLog(FILE* out, FILE* err, std::string programName, int maxPerAddress)
    : m_lines(out, err), m_programName(std::move(programName)), m_maxPerAddress(maxPerAddress) {
    m_lines.SetDroppedLine([](uint64_t dropped) {
        return "Output blocked: " + CountText(static_cast<int64_t>(dropped)) +
               (dropped == 1 ? " line" : " lines") + " dropped";
    });
}

FleetFormLog::~FleetFormLog() {
    m_lines.Finish();
}

void FleetFormLog::OnEvent(const ExchangeEvent& event) {
    const std::string peer = "[" + event.text + ":" + std::to_string(event.number) + "] ";
    switch (event.kind) {
        case ExchangeEventKind::FileOpened:
            m_lines.Out("", Labelled(IDC_FILE_STATUS, kFilePrefix + event.text + kOpenedSuffix));
            m_lines.Out("", Labelled(IDC_FILE_SIZE, FormatFileSizeText(event.number)));
            return;
        case ExchangeEventKind::Listening:
            m_lines.Out("", Labelled(IDC_CONN_STATUS, kServerStartedText));
            return;
        case ExchangeEventKind::ListReady:
            m_lines.Err("", Formatted("Checksum pass made for %d KB blocks", event.blockSizeKB));
            return;
        case ExchangeEventKind::PeerRefused: m_lines.Err(peer, kPeerRefusedPrefix + event.text); return;
        case ExchangeEventKind::PeerOverLimit:
            m_lines.Err(peer, kPeerRefusedPrefix + event.text +
                                  Formatted(": %d exchanges from this address run already", m_maxPerAddress));
            return;
        case ExchangeEventKind::ClientWaiting: m_lines.Err(peer, "Waiting for a free slot"); return;
        default: return;
    }
}

// The map owns the log, and the reference returned stays good until ExchangeEnded is called for
// the same id. Logs are held by pointer, so other exchanges coming and going do not move it.
ExchangeObserver& FleetFormLog::ExchangeBegan(uint64_t id, const std::string& peer) {
    auto log = std::make_unique<ExchangeLog>(m_lines, "[" + peer + "] ");
    ExchangeLog& began = *log;
    {
        const MutexLock lock(m_mutex);
        m_exchanges[id] = std::move(log);
    }
    // Done after the mutex is released, so formatting does not hold up other exchanges that begin
    // or end.
    began.Out(Labelled(IDC_CONN_STATUS, kClientHasConnectedText));
    return began;
}

void FleetFormLog::ExchangeEnded(uint64_t id, const ExchangeResult& result) {
    std::unique_ptr<ExchangeLog> log;
    {
        const MutexLock lock(m_mutex);
        log = TakeExchange(m_exchanges, id);
    }
    // An id that is unknown or already ended is ignored. Otherwise the log writes its last lines
    // without the mutex and is destroyed on return.
    if (!log) return;
    log->Ended(result, m_programName);
}

void FleetFormLog::StartFailed(const FleetResult& result) {
    // A file that cannot be opened shows in the file's status, every other failure in the
    // connection's; the reason itself goes to the error stream under the program's name.
    if (result.end == ExchangeEnd::CannotOpen) {
        m_lines.Out("", Labelled(IDC_FILE_STATUS, kCannotOpenFileText));
    } else {
        m_lines.Out("", Labelled(IDC_CONN_STATUS, kCannotStartServerText));
    }
    m_lines.Err(m_programName + ": ", result.reason);
}

void FleetFormLog::Stopped(const FleetResult& result) {
    m_lines.Out("",
                Formatted("Server stopped: %d exchanges served, %d failed, %lld blocks sent, %llu bytes sent",
                          result.served, result.failed, static_cast<long long>(result.blocksSent),
                          static_cast<unsigned long long>(result.bytesSent)));
}

// ---- The --repeat log -------------------------------------------------------

namespace {

// The engine's words without the client they begin with: the line names it already.
std::string WithoutClient(const std::string& words, const std::string& peer) {
    const std::string lead = peer + ": ";
    return std::string_view(words).starts_with(lead) ? words.substr(lead.size()) : words;
}

std::string SecondsOf(std::chrono::milliseconds span) {
    // Whole seconds carry no decimals: 30000 ms gives "30 s", 1500 ms gives "1.5 s".
    return span.count() % 1000 == 0 ? std::to_string(span.count() / 1000) + " s"
                                    : Formatted("%.1f s", static_cast<double>(span.count()) / 1000.0);
}

// What an exchange that did not complete ended in, as a named event.
std::string FailureEvent(const ExchangeResult& result, const std::string& peer,
                         std::chrono::milliseconds handshakeTimeout) {
    const std::string reason = WithoutClient(result.reason, peer);
    // The cause is looked at before the end, because it says more: it can name the option and the
    // time that applied. Causes without a case here fall through to the name of the end.
    switch (result.cause) {
        case FailureCause::HandshakeDeadline:
            return "timed out after " + SecondsOf(handshakeTimeout) + " (handshake; --handshake-timeout)";
        case FailureCause::ChecksumPassWait: return "timed out (its checksum pass; --timeout)";
        case FailureCause::Silent: return "timed out after " + SecondsOf(result.detail.span) + " (--timeout)";
        case FailureCause::BelowFloor: return "too slow (" + reason + ")";
        default: break;
    }
    const std::string event = ResultName(result.end);
    // Has its own wording, as ResultName knows no name for this end. With 12 of 40 blocks sent and
    // no reason given it reads "stopped after 12 of 40 blocks (the server was stopped)".
    if (result.end == ExchangeEnd::Stopped)
        return "stopped after " + CountText(result.blocksMoved) + " of " + CountText(result.differing) +
               " blocks (" + (reason.empty() ? std::string("the server was stopped") : reason) + ")";
    return reason.empty() ? event : event + " (" + reason + ")";
}

}  // namespace

namespace {

// The address of a client as the engine names it: "10.0.0.7" of
// "10.0.0.7:40312", "fd00::7" of "[fd00::7]:40312".
std::string AddressOfPeer(const std::string& peer) {
    // An IPv6 address has colons of its own, hence the brackets. In "[fd00::7]:40312" the closing
    // one is at 8, so 7 characters from position 1 are taken: "fd00::7".
    if (!peer.empty() && peer.front() == '[') return peer.substr(1, peer.find(']') - 1);
    // Cuts at the last colon; a name without one is returned whole.
    return peer.substr(0, peer.rfind(':'));
}

}  // namespace

// One exchange's lines under its client's name; nothing per block. Its lines
// are held until its handshake is over, so that one that ends in the
// handshake (refused or closed early) counts as one of a burst.
class FleetLog::ExchangeLog final : public ExchangeObserver {
public:
    ExchangeLog(FleetLog& log, std::string peer)
        : m_log(log), m_peer(std::move(peer)), m_client(ClientText(m_peer)) {}

    void OnEvent(const ExchangeEvent& event) override {
        // Odd acks are gathered and not written as they come. Another event ends the run, whose
        // line must come before that event's own to keep the log in order.
        if (event.kind != ExchangeEventKind::OddAck) TellAcks();
        switch (event.kind) {
            case ExchangeEventKind::PeerLetIn: Line("connected"); return;
            case ExchangeEventKind::GoodCopyChanged:
                Line("good copy changed (its lists are made anew)");
                return;
            case ExchangeEventKind::FileAnnounced:
                Line(Formatted("announce size=%lld block=%dKB", static_cast<long long>(event.number),
                               event.blockSizeKB));
                return;
            case ExchangeEventKind::SizesAgreed:
                // Kept for the count lines, which show it as their total; until this event it is
                // 0.
                m_blockCount = event.number;
                // Agreed sizes mark the end of the handshake: the lines held so far go out in
                // order, and from here on lines are written directly.
                Release();
                return;
            case ExchangeEventKind::ListReady:
                Line(
                    Formatted(event.number != 0 ? "checksums made block=%dKB" : "checksums shared block=%dKB",
                              event.blockSizeKB));
                return;
            case ExchangeEventKind::Counted:
                Line("count " + CountText(event.number) + " of " + CountText(m_blockCount) + " blocks");
                return;
            case ExchangeEventKind::OddReady: Line("odd ready signal \"" + event.text + "\""); return;
            case ExchangeEventKind::OddAck:
                // A run of the same odd ack is one line with its count.
                if (m_oddAcks > 0 && event.text != m_oddAck) TellAcks();
                // For acks X, X, Y the third finds a different text waiting, so X is told with "(2
                // acks)" and a new run begins with Y.
                m_oddAck = event.text;
                ++m_oddAcks;
                return;
            default: return;
        }
    }

    // The last call on this object. What becomes of held lines is decided here: a completed
    // exchange shows them, while one that failed in its handshake first needs leave from Admitted.
    void Ended(const ExchangeResult& result, std::chrono::milliseconds handshakeTimeout) {
        TellAcks();
        if (result.end == ExchangeEnd::Completed) {
            Release();
            Line("sent " + CountText(result.blocksMoved) +
                 (result.blocksMoved == 1 ? " block (" : " blocks (") + BytesText(result.bytesMoved) +
                 " in all) in " + SecondsText(result.seconds));
            return;
        }
        const std::string event = FailureEvent(result, m_peer, handshakeTimeout);
        // Ended in its handshake: one of a burst, unless they come slowly.
        if (m_holding && !m_log.Admitted(AddressOfPeer(m_peer))) return;
        Release();
        Line(event);
    }

private:
    void Line(const std::string& text) {
        if (m_holding) {
            m_held.push_back(text);
        } else {
            m_log.Write(m_client, text);
        }
    }
    // A second call does no harm: it finds m_held empty. m_holding is never set again, so an
    // exchange passes from held to direct writing once.
    void Release() {
        m_holding = false;
        for (const std::string& text : m_held) m_log.Write(m_client, text);
        m_held.clear();
    }
    void TellAcks() {
        if (m_oddAcks == 0) return;
        Line("odd ack \"" + m_oddAck + "\"" + (m_oddAcks == 1 ? "" : " (" + CountText(m_oddAcks) + " acks)"));
        m_oddAcks = 0;
    }

    FleetLog& m_log;
    // Must stay declared before m_client, which is initialised from it; the constructor's
    // parameter has been moved from by then.
    const std::string m_peer;    // as the engine names it, which its reasons begin with
    const std::string m_client;  // as the log writes it
    int64_t m_blockCount = 0;
    bool m_holding = true;
    std::vector<std::string> m_held;
    std::string m_oddAck;
    int64_t m_oddAcks = 0;
};

FleetLog::FleetLog(FILE* out, const FleetOptions& options, bool quiet,
                   std::function<std::chrono::system_clock::time_point()> clock)
    : m_lines(out, out),
      m_quiet(quiet),
      m_handshakeTimeout(options.handshakeTimeout),
      m_maxPerAddress(options.maxPerAddress),
      m_clock(std::move(clock)) {
    // Runs on the writer thread under the queue's mutex, so it returns the line instead of calling
    // Write, which would queue it and lock that mutex again.
    m_lines.SetDroppedLine([this](uint64_t dropped) {
        return LogTimeText(m_clock()) + " - output blocked: " + CountText(static_cast<int64_t>(dropped)) +
               (dropped == 1 ? " line" : " lines") + " dropped";
    });
    // Without the tick, a count held for an address that does not come back would stay untold
    // until the server stops.
    m_lines.SetTick([this] { TellBursts(false); });
}

FleetLog::~FleetLog() {
    // The counts must be queued before Finish, after which Queue refuses lines. Finish in turn has
    // to stop the writer while the members its tick uses still exist.
    TellBursts(true);
    m_lines.Finish();
}

void FleetLog::Write(const std::string& client, const std::string& text) {
    if (m_quiet) return;
    // One line, whatever the text holds.
    m_lines.Out(LogTimeText(m_clock()) + " " + client + " ", EscapedLogText(text));
}

// Tells whether a refusal or early end from this address may have its own line. Within one
// interval the first kBurstLinesFreely are let through; later ones are only counted in held, for
// TellBurst to sum up. Asking changes the counts, so ask once for each occurrence.
bool FleetLog::Admitted(const std::string& address) {
    const MutexLock lock(m_burstMutex);
    const auto now = m_clock();
    auto it = m_bursts.find(address);
    if (it == m_bursts.end()) {
        // Bounds the table when many addresses come: once it holds kBurstAddresses entries, new
        // ones share the entry "*", which may be one entry beyond the bound. try_emplace leaves an
        // existing "*" and its counts as they are.
        const std::string key = m_bursts.size() < kBurstAddresses ? address : std::string("*");
        it = m_bursts.try_emplace(key, Burst{now, 0, 0}).first;
    }
    Burst& burst = it->second;
    // The interval is over: its held count is told before the reset wipes it, and the present
    // occurrence is the first of the new interval.
    if (now - burst.since >= kBurstInterval) {
        TellBurst(it->first, burst, now);
        burst = Burst{now, 0, 0};
    }
    if (burst.logged < kBurstLinesFreely) {
        ++burst.logged;
        return true;
    }
    ++burst.held;
    return false;
}

// The caller holds m_burstMutex. An address whose lines were all let through gets no summary.
void FleetLog::TellBurst(const std::string& address, const Burst& burst,
                         std::chrono::system_clock::time_point now) {
    if (burst.held == 0) return;
    // A final count may come within the interval's first second.
    const auto span = std::max(std::chrono::milliseconds(1000),
                               std::chrono::duration_cast<std::chrono::milliseconds>(now - burst.since));
    // Twelve held over 400 ms read "12 more refused or closed early in 1 s", since the span is
    // raised to at least one second.
    Write(address, CountText(burst.held) + " more refused or closed early in " + SecondsOf(span));
}

void FleetLog::TellBursts(bool final) {
    // This mutex is taken before the queue's, which Write locks further down. The writer frees the
    // queue's mutex before its tick leads here; code that holds the queue's mutex must not take
    // this one, or the two could deadlock.
    const MutexLock lock(m_burstMutex);
    const auto now = m_clock();
    for (auto it = m_bursts.begin(); it != m_bursts.end();) {
        const Burst& burst = it->second;
        if (!final && now - burst.since < kBurstInterval) {
            ++it;
            continue;
        }
        // Comes before the erase, since burst refers into the entry. An erased address starts
        // afresh with its full allowance. A final call empties the table, so the one from Stopped
        // leaves nothing for the destructor's to repeat.
        TellBurst(it->first, burst, now);
        it = m_bursts.erase(it);
    }
}

void FleetLog::OnEvent(const ExchangeEvent& event) {
    switch (event.kind) {
        case ExchangeEventKind::FileOpened:
            // A dash stands in the client's place for lines about the server as a whole.
            Write("-",
                  Formatted("opened %s size=%lld", event.text.c_str(), static_cast<long long>(event.number)));
            return;
        case ExchangeEventKind::Listening:
            Write("-", "listening on " + PeerText(event.text, event.number));
            return;
        case ExchangeEventKind::ListReady:
            Write("-", Formatted("checksums made block=%dKB", event.blockSizeKB));
            return;
        case ExchangeEventKind::PeerRefused:
            // The allowance goes by the bare address while the line shows the port as well, so
            // repeated attempts from changing ports share one count. Early ends count in the same
            // entry, as AddressOfPeer yields the address alone.
            if (Admitted(event.text)) Write(PeerText(event.text, event.number), "refused (not on --allow)");
            return;
        case ExchangeEventKind::PeerOverLimit:
            if (!Admitted(event.text)) return;
            Write(PeerText(event.text, event.number),
                  Formatted("refused (%d exchanges from this address run already; --max-per-address)",
                            m_maxPerAddress));
            return;
        case ExchangeEventKind::ClientWaiting:
            Write(PeerText(event.text, event.number), "waiting for a free slot");
            return;
        default: return;
    }
}

// Writes nothing yet; the first line comes with the exchange's own events. The reference is good
// until ExchangeEnded removes the log from the map.
ExchangeObserver& FleetLog::ExchangeBegan(uint64_t id, const std::string& peer) {
    auto log = std::make_unique<ExchangeLog>(*this, peer);
    ExchangeLog& began = *log;
    const MutexLock lock(m_mutex);
    m_exchanges[id] = std::move(log);
    return began;
}

void FleetLog::ExchangeEnded(uint64_t id, const ExchangeResult& result) {
    std::unique_ptr<ExchangeLog> log;
    {
        const MutexLock lock(m_mutex);
        log = TakeExchange(m_exchanges, id);
    }
    if (!log) return;
    // Called without m_mutex, as it may take the burst mutex and queue several lines.
    log->Ended(result, m_handshakeTimeout);
}

void FleetLog::Stopped(const FleetResult& result) {
    // The counts held back come before the last line.
    TellBursts(true);
    Write("-", "stopped: " + CountText(result.served) + (result.served == 1 ? " exchange" : " exchanges") +
                   " served, " + CountText(result.failed) + " failed, " + CountText(result.blocksSent) +
                   (result.blocksSent == 1 ? " block (" : " blocks (") + BytesText(result.bytesSent) +
                   " in all) sent");
}

int RunFleetServer(const FleetOptions& settings, bool formLines, bool quiet, FILE* out, FILE* err) {
    // Hundreds of exchange threads would each get a malloc arena of their own
    // (up to eight per core), about 10 KB apiece for what is mostly idle;
    // their few allocations share a handful instead.
    mallopt(M_ARENA_MAX, 4);
    // The stop signals are taken by one thread of ours, which asks the fleet
    // to stop; every other thread (the fleet's inherit this mask) leaves them.
    // The watch outlives the last line, so that a second signal cannot end the
    // process before it is printed.
    StopSignal stop;
    // Has to stand before the logs as well as before RunFleet: each log starts its writer thread
    // when it is made, and that thread must inherit the signal mask too. Being declared earlier,
    // the watch is also destroyed after them.
    SignalWatch signals(stop);
    // The caller's settings are const and know nothing of this stop signal, so the fleet runs on a
    // copy that points to it. The signal lives in this function and outlasts the run.
    FleetOptions options = settings;
    options.stop = &stop;
    // Just one of the two is made, in place, and observer points at it. Both are declared out here
    // so that the log outlives RunFleet and can still take the last line.
    std::optional<FleetFormLog> formLog;
    std::optional<FleetLog> log;
    FleetObserver* observer = nullptr;
    if (formLines) {
        observer = &formLog.emplace(out, err, TerminalProgramName(), settings.maxPerAddress);
    } else {
        observer = &log.emplace(out, settings, quiet);
    }
    const FleetResult result = RunFleet(options, *observer);
    int status = kExitInterrupted;
    // A stop on request is the ordinary way to end, and it gives kExitInterrupted. Other ends mean
    // that the fleet itself failed.
    if (result.end == ExchangeEnd::Stopped) {
        if (formLog) formLog->Stopped(result);
        if (log) log->Stopped(result);
    } else {
        // The form log words the failure in its own status lines. The other log writes only to out
        // and may be quiet, so the reason goes straight to err and shows even then.
        if (formLog) {
            formLog->StartFailed(result);
        } else {
            // The fleet's own failure, on standard error as every reason.
            std::fprintf(err, "%s: %s\n", TerminalProgramName().c_str(), result.reason.c_str());
            std::fflush(err);
        }
        status = result.end == ExchangeEnd::CannotOpen ? kExitCannotOpen : kExitConnection;
    }
    // On return the log's destructor waits, within its bound, for the queued lines to be written,
    // so they come out before the caller goes on.
    return status;
}

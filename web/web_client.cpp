#include "web_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "crc_pass.h"
#include "list_file.h"
#include "range_body.h"
#include "range_plan.h"
#include "unique_handle.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxInFlight = 16;
constexpr auto kMaxBackoff = std::chrono::milliseconds(5000);
constexpr auto kMaxRetryAfter = std::chrono::milliseconds(10000);
constexpr long kMaxRedirects = 10;

void InitCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsFileUrl(const std::string& url) {
    return AsciiLower(url.substr(0, 5)) == "file:";
}

// The headers of the last answer a transfer got (after redirects, the final one).
struct Answer {
    long status = 0;
    std::string contentType;
    std::string contentRange;
    std::string etag;
    std::string lastModified;
    std::string retryAfter;

    // A weak ETag cannot guard a range (servers answer If-Range with it by the
    // whole object); Last-Modified then stands in, or nothing.
    std::string Validator() const {
        const bool weak = etag.rfind("W/", 0) == 0;
        return !etag.empty() && !weak ? etag : lastModified;
    }
};

// Retries on what a later try can mend: 5xx, 429 and connections that failed or dropped.
bool Retryable(CURLcode code, long status) {
    switch (code) {
        case CURLE_OK: return status >= 500 || status == 429;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return true;
        default: return false;
    }
}

class Transfer;

// One run of the repair: its file, list, blocks and the transfers under way.
class WebRepair {
public:
    WebRepair(const WebRepairOptions& options, ExchangeObserver& observer, WebRepairStats& stats)
        : m_options(options), m_observer(observer), m_stats(stats) {}
    ~WebRepair();

    ExchangeResult Run();

    // Called from the transfers' callbacks.
    size_t OnHeader(Transfer& transfer, const char* data, size_t size);
    size_t OnBody(Transfer& transfer, const uint8_t* data, size_t size);

private:
    struct Pending {
        BlockRun run;
        int tries = 0;
        Clock::time_point notBefore{};
    };
    enum BlockState : uint8_t { kSame = 0, kWanted, kWritten, kRefused };

    ExchangeResult Finish(ExchangeEnd end, std::string reason);
    CURL* NewEasy(const std::string& url, Transfer& transfer);
    bool FetchList(std::string& reason, ExchangeEnd& end);
    bool Fetch(std::string& reason, ExchangeEnd& end);
    void Dispatch();
    void Complete(Transfer& transfer, CURLcode code);
    void Requeue(const std::vector<int64_t>& blocks, int tries, Clock::time_point notBefore);
    std::vector<int64_t> MissingOf(const Transfer& transfer) const;
    void Assemble(Transfer& transfer, int64_t offset, const uint8_t* data, size_t size);
    void Verify(int64_t block, const uint8_t* data, size_t size);
    void Fail(ExchangeEnd end, std::string reason);
    void DecideBody(Transfer& transfer);
    // Waits for the multi's transfers (or the stop) at most until deadline.
    void Pump(Clock::time_point deadline);
    void ReportProgress(bool last);
    PassOptions PassOptionsOf() const {
        PassOptions pass;
        pass.threads = m_options.threads;
        pass.stop = m_options.stop;
        return pass;
    }
    // The own pass begins as soon as the list's header has come and holds,
    // and reads while the rest of the list arrives; false and why when the
    // header does not hold (the list is then read no further).
    bool StartPassEarly(const std::vector<uint8_t>& bytes, std::string& refusal);
    std::chrono::milliseconds Backoff(int tries, const Answer& answer) const;

    const WebRepairOptions& m_options;
    ExchangeObserver& m_observer;
    WebRepairStats& m_stats;
    const Clock::time_point m_began = Clock::now();
    ExchangeResult m_result;
    UniqueFd m_fd;
    int64_t m_size = 0;
    std::string m_listUrl;
    CURLM* m_multi = nullptr;
    std::list<std::unique_ptr<Transfer>> m_transfers;  // in flight
    ListFile m_list;
    int64_t m_blockBytes = 0;
    std::vector<uint8_t> m_state;  // BlockState per block
    std::deque<Pending> m_pending;
    enum class MultiRange { Unknown, Yes, No } m_multiRange = MultiRange::Unknown;
    std::string m_validator;
    bool m_firstAnswerSeen = false;
    Transfer* m_wholeReader = nullptr;  // the answer that reads the whole object through, if any
    CURLcode m_listResult = CURLE_OK;
    std::unique_ptr<Transfer> m_listTransfer;  // the list's, once done
    std::unique_ptr<CrcPass> m_earlyPass;
    bool m_listHeaderRead = false;
    int64_t m_earlyBlockBytes = 0;
    bool m_failed = false;
    ExchangeEnd m_failEnd = ExchangeEnd::Completed;
    std::string m_failReason;
    std::string m_refusedReason;
    int64_t m_differing = 0;
    int64_t m_differingBytes = 0;
    int64_t m_written = 0;
    uint64_t m_writtenBytes = 0;
    Clock::time_point m_lastProgress{};
};

class Transfer {
public:
    enum class Kind { List, Blocks };
    Transfer(Kind kind, WebRepair& repair) : m_kind(kind), m_repair(repair) {}
    ~Transfer() {
        if (m_easy != nullptr) curl_easy_cleanup(m_easy);
        if (m_headers != nullptr) curl_slist_free_all(m_headers);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        return transfer->m_repair.OnHeader(*transfer, data, size * count);
    }
    static size_t BodyCallback(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        return transfer->m_repair.OnBody(*transfer, reinterpret_cast<const uint8_t*>(data), size * count);
    }

    Kind m_kind;
    WebRepair& m_repair;
    CURL* m_easy = nullptr;
    curl_slist* m_headers = nullptr;
    std::string m_range;
    std::vector<BlockRun> m_runs;
    int m_tries = 0;
    Answer m_answer;
    bool m_decided = false;
    bool m_useBody = false;  // the body carries blocks (a 2xx of the good copy)
    bool m_multipart = false;
    bool m_duplicateWhole =
        false;  // a 200 left unread: another reads the object through, or several ranges refused
    RangeBody m_body;
    std::string m_abort;  // why the body was refused (the transfer then ends with a write error)
    // The block being put together from consecutive bytes.
    int64_t m_block = -1;
    int64_t m_fill = 0;
    std::vector<uint8_t> m_buffer;
    std::vector<uint8_t> m_listBytes;  // the list's body
    char m_error[CURL_ERROR_SIZE] = {};
    Clock::time_point m_lastActivity = Clock::now();  // sent, or its last header or body bytes
    bool m_sent = false;
};

WebRepair::~WebRepair() {
    for (auto& transfer : m_transfers) curl_multi_remove_handle(m_multi, transfer->m_easy);
    m_transfers.clear();
    if (m_multi != nullptr) curl_multi_cleanup(m_multi);
}

ExchangeResult WebRepair::Finish(ExchangeEnd end, std::string reason) {
    m_result.end = end;
    m_result.reason = std::move(reason);
    m_result.blocksMoved = static_cast<int32_t>(m_written);
    m_result.bytesMoved = m_writtenBytes;
    m_result.seconds = std::chrono::duration<double>(Clock::now() - m_began).count();
    return m_result;
}

void WebRepair::Fail(ExchangeEnd end, std::string reason) {
    if (m_failed) return;
    m_failed = true;
    m_failEnd = end;
    m_failReason = std::move(reason);
}

CURL* WebRepair::NewEasy(const std::string& url, Transfer& transfer) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    transfer.m_easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.m_error);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::BodyCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // An https origin is never followed onto plain http; file URLs never redirect.
    const bool https = AsciiLower(url.substr(0, 6)) == "https:";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (!m_options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, m_options.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "mendle");
    return easy;
}

size_t WebRepair::OnHeader(Transfer& transfer, const char* data, size_t size) {
    transfer.m_lastActivity = Clock::now();
    transfer.m_sent = true;
    const std::string line(data, size);
    Answer& answer = transfer.m_answer;
    if (line.rfind("HTTP/", 0) == 0) {
        answer = Answer{};  // a new answer: after a redirect or a 100 the last one counts
        const size_t space = line.find(' ');
        if (space != std::string::npos) answer.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
        return size;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return size;
    const std::string name = AsciiLower(TrimBlanks(line.substr(0, colon)));
    const std::string value = TrimBlanks(line.substr(colon + 1));
    if (name == "content-type") answer.contentType = value;
    if (name == "content-range") answer.contentRange = value;
    if (name == "etag") answer.etag = value;
    if (name == "last-modified") answer.lastModified = value;
    if (name == "retry-after") answer.retryAfter = value;
    return size;
}

// What the answer's body is, from its headers: blocks at offsets, the whole
// object, or nothing to read (an error page, or a changed object).
void WebRepair::DecideBody(Transfer& transfer) {
    transfer.m_decided = true;
    const Answer& answer = transfer.m_answer;
    const bool file = IsFileUrl(m_options.url);
    const bool success = file ? answer.status == 0 : (answer.status == 200 || answer.status == 206);
    if (!success) return;
    if (!file) {
        const std::string validator = answer.Validator();
        if (!m_firstAnswerSeen) {
            m_firstAnswerSeen = true;
            m_validator = validator;
            m_stats.validator = validator;
            if (m_options.afterFirstAnswer) m_options.afterFirstAnswer();
        } else if (validator != m_validator) {
            transfer.m_abort = "the good copy at " + m_options.url + " changed during the repair (" +
                               (m_validator.empty() ? "no validator" : m_validator) + ", then " +
                               (validator.empty() ? "none" : validator) + "); nothing of it mixed in";
            Fail(ExchangeEnd::BlockMismatch, transfer.m_abort);
            return;
        }
    }
    if (file) {
        transfer.m_body.StartPlain(transfer.m_runs.front().first * m_blockBytes);
    } else if (answer.status == 200 && transfer.m_runs.size() > 1) {
        // Several ranges refused (object stores, nginx with max_ranges 1): one
        // range per request from now on, before reading a whole object through.
        transfer.m_duplicateWhole = true;
        m_multiRange = MultiRange::No;
        return;
    } else if (answer.status == 200 && MissingOf(transfer).empty()) {
        transfer.m_duplicateWhole = true;  // another answer brought all it asked for
        return;
    } else if (answer.status == 200) {
        // A single range ignored: the whole object arrives; the wanted blocks
        // are kept from it as it passes, and nothing more is asked for meanwhile.
        if (m_wholeReader != nullptr) {
            transfer.m_duplicateWhole = true;  // one read of the whole object at a time
            return;
        }
        transfer.m_body.StartPlain(0);
        m_wholeReader = &transfer;
        m_stats.wholeObject = true;
    } else if (std::optional<std::string> boundary = ByterangesBoundary(answer.contentType)) {
        transfer.m_body.StartMultipart(*boundary, m_size);
        transfer.m_multipart = true;
        m_multiRange = MultiRange::Yes;
        m_stats.multiRange = true;
        ++m_stats.multiRangeAnswers;
    } else {
        const std::optional<ContentRange> range = ParseContentRange(answer.contentRange);
        if (!range) {
            transfer.m_abort = "a 206 answer from " + m_options.url + " without a Content-Range that reads";
            return;
        }
        if (range->total != m_size) {
            transfer.m_abort = "the good copy at " + m_options.url + " is now " +
                               std::to_string(range->total) + " bytes, the list's file " +
                               std::to_string(m_size);
            Fail(ExchangeEnd::SizeStop, transfer.m_abort);
            return;
        }
        transfer.m_body.StartPlain(range->first);
    }
    transfer.m_useBody = true;
}

size_t WebRepair::OnBody(Transfer& transfer, const uint8_t* data, size_t size) {
    transfer.m_lastActivity = Clock::now();
    transfer.m_sent = true;
    m_stats.bytesReceived += size;
    if (transfer.m_kind == Transfer::Kind::List) {
        const bool ok =
            IsFileUrl(m_listUrl) ? transfer.m_answer.status == 0 : transfer.m_answer.status == 200;
        if (!ok) return size;  // an error page: its status says enough
        // A list longer than any list of a file of this size is not one.
        const auto most = static_cast<uint64_t>(ListMostBytes(m_size));
        if (transfer.m_listBytes.size() + size > most) {
            transfer.m_abort = "the list at " + m_listUrl + " is longer than any list of a file of " +
                               std::to_string(m_size) + " bytes";
            return 0;
        }
        transfer.m_listBytes.insert(transfer.m_listBytes.end(), data, data + size);
        if (!StartPassEarly(transfer.m_listBytes, transfer.m_abort)) return 0;
        return size;
    }
    if (!transfer.m_decided) DecideBody(transfer);
    if (!transfer.m_abort.empty() || m_failed || transfer.m_duplicateWhole) return 0;
    if (!transfer.m_useBody) return size;
    if (!transfer.m_body.Feed(data, size, [&](int64_t offset, const uint8_t* bytes, size_t length) {
            Assemble(transfer, offset, bytes, length);
        })) {
        transfer.m_abort = "the answer from " + m_options.url + " does not read: " + transfer.m_body.Error();
        return 0;
    }
    if (!transfer.m_multipart && transfer.m_body.Offset() > m_size) {
        transfer.m_abort = "the answer from " + m_options.url + " runs past the end of a file of " +
                           std::to_string(m_size) + " bytes";
        return 0;
    }
    return m_failed ? 0 : size;
}

void WebRepair::Assemble(Transfer& transfer, int64_t offset, const uint8_t* data, size_t size) {
    while (size > 0 && offset < m_size && !m_failed) {
        const int64_t block = offset / m_blockBytes;
        const int64_t start = block * m_blockBytes;
        const int64_t length = std::min(m_blockBytes, m_size - start);
        const int64_t within = offset - start;
        const size_t take =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - within));
        if (m_state[static_cast<size_t>(block)] == kWanted) {
            if (within == 0) {
                transfer.m_block = block;
                transfer.m_fill = 0;
                transfer.m_buffer.resize(static_cast<size_t>(length));
            }
            if (transfer.m_block == block && transfer.m_fill == within) {
                std::memcpy(transfer.m_buffer.data() + within, data, take);
                transfer.m_fill += static_cast<int64_t>(take);
                if (transfer.m_fill == length) {
                    Verify(block, transfer.m_buffer.data(), static_cast<size_t>(length));
                    transfer.m_block = -1;
                }
            }
        }
        offset += static_cast<int64_t>(take);
        data += take;
        size -= take;
    }
}

void WebRepair::Verify(int64_t block, const uint8_t* data, size_t size) {
    Sha256 sha{};
    SHA256(data, size, sha.data());
    const auto index = static_cast<size_t>(block);
    const int64_t offset = block * m_blockBytes;
    if (sha != m_list.blocks[index].sha) {
        m_state[index] = kRefused;
        ++m_stats.refusedBlocks;
        if (m_refusedReason.empty()) {
            m_refusedReason = "block " + std::to_string(block) + " (bytes " + std::to_string(offset) +
                              " to " + std::to_string(offset + static_cast<int64_t>(size) - 1) + ") from " +
                              m_options.url + " does not match the list's SHA-256; not written";
        }
        return;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t put = pwrite(m_fd.Get(), data + done, size - done, offset + static_cast<int64_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            Fail(ExchangeEnd::WriteFailed, "write " + m_options.path + " at " + std::to_string(offset) +
                                               ": " + std::strerror(put < 0 ? errno : ENOSPC));
            return;
        }
        done += static_cast<size_t>(put);
    }
    m_state[index] = kWritten;
    ++m_written;
    m_writtenBytes += size;
}

std::vector<int64_t> WebRepair::MissingOf(const Transfer& transfer) const {
    std::vector<int64_t> missing;
    for (const BlockRun& run : transfer.m_runs) {
        for (int64_t block = run.first; block <= run.last; ++block) {
            if (m_state[static_cast<size_t>(block)] == kWanted) missing.push_back(block);
        }
    }
    return missing;
}

void WebRepair::Requeue(const std::vector<int64_t>& blocks, int tries, Clock::time_point notBefore) {
    for (const BlockRun& run : MergeRuns(blocks)) m_pending.push_back({run, tries, notBefore});
}

std::chrono::milliseconds WebRepair::Backoff(int tries, const Answer& answer) const {
    if (!answer.retryAfter.empty() &&
        std::all_of(answer.retryAfter.begin(), answer.retryAfter.end(), ::isdigit) &&
        answer.retryAfter.size() < 6) {
        return std::min(kMaxRetryAfter, std::chrono::milliseconds(1000 * std::stol(answer.retryAfter)));
    }
    auto wait = m_options.firstBackoff;
    for (int i = 1; i < tries && wait < kMaxBackoff; ++i) wait *= 2;
    return std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackoff));
}

void WebRepair::Complete(Transfer& transfer, CURLcode code) {
    ++m_stats.requests;
    if (transfer.m_tries > 0) ++m_stats.retries;
    long status = 0;
    curl_easy_getinfo(transfer.m_easy, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(transfer.m_easy, CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_2_0) m_stats.http2 = true;
    if (m_failed) return;
    if (!transfer.m_abort.empty() && code == CURLE_WRITE_ERROR) {
        Fail(ExchangeEnd::BlockMismatch, transfer.m_abort);
        return;
    }
    const std::vector<int64_t> missing = MissingOf(transfer);
    if (transfer.m_duplicateWhole) {
        Requeue(missing, transfer.m_tries, {});
        return;
    }
    const bool file = IsFileUrl(m_options.url);
    const bool success = file ? code == CURLE_OK : code == CURLE_OK && (status == 200 || status == 206);
    if (success) {
        if (transfer.m_multipart && !transfer.m_body.Ended()) {
            // Cut short inside its parts: what came whole stays, the rest is asked again.
            Requeue(missing, transfer.m_tries + 1, Clock::now() + Backoff(transfer.m_tries + 1, {}));
            return;
        }
        if (missing.empty()) return;
        if (transfer.m_runs.size() > 1 && !transfer.m_multipart && status == 206) {
            m_multiRange = MultiRange::No;  // one range of several answered: one per request from now on
            Requeue(missing, transfer.m_tries, {});
            return;
        }
        if (transfer.m_tries + 1 >= m_options.maxTries) {
            Fail(ExchangeEnd::ConnectionLost, std::to_string(missing.size()) + " blocks never came from " +
                                                  m_options.url + " in " +
                                                  std::to_string(m_options.maxTries) + " tries");
            return;
        }
        Requeue(missing, transfer.m_tries + 1, Clock::now() + Backoff(transfer.m_tries + 1, {}));
        return;
    }
    if (code == CURLE_OK && (status == 416 || status == 400) && transfer.m_runs.size() > 1) {
        m_multiRange = MultiRange::No;
        Requeue(missing, transfer.m_tries, {});
        return;
    }
    const std::string what =
        code != CURLE_OK
            ? std::string(transfer.m_error[0] != '\0' ? transfer.m_error : curl_easy_strerror(code))
            : "HTTP " + std::to_string(status);
    if (Retryable(code, status)) {
        if (transfer.m_tries + 1 >= m_options.maxTries) {
            Fail(ExchangeEnd::ConnectionLost,
                 m_options.url + ": " + what + " (" + std::to_string(m_options.maxTries) + " tries)");
            return;
        }
        Requeue(missing, transfer.m_tries + 1,
                Clock::now() + Backoff(transfer.m_tries + 1, transfer.m_answer));
        return;
    }
    Fail(code == CURLE_OK ? ExchangeEnd::ConnectionLost : ExchangeEnd::CannotConnect,
         m_options.url + ": " + what);
}

void WebRepair::Dispatch() {
    const auto now = Clock::now();
    while (!m_failed && m_wholeReader == nullptr && static_cast<int>(m_transfers.size()) < kMaxInFlight) {
        // The ready runs, in file order; the rest wait for their backoff.
        std::vector<Pending> ready;
        std::deque<Pending> later;
        for (Pending& pending : m_pending) {
            if (pending.notBefore <= now) {
                ready.push_back(pending);
            } else {
                later.push_back(pending);
            }
        }
        if (ready.empty()) return;
        std::sort(ready.begin(), ready.end(),
                  [](const Pending& a, const Pending& b) { return a.run.first < b.run.first; });
        const bool several = m_multiRange != MultiRange::No && !IsFileUrl(m_options.url);
        std::vector<BlockRun> runs;
        for (const Pending& pending : ready) runs.push_back(pending.run);
        std::vector<std::vector<BlockRun>> requests = GroupRequests(
            runs, m_blockBytes, m_size, several ? std::max<size_t>(1, m_options.maxRangesPerRequest) : 1);
        // The first request goes alone: its answer gives the validator that
        // every later request carries in If-Range, and shows whether the
        // server answers several ranges at once.
        const size_t room = static_cast<size_t>(kMaxInFlight) - m_transfers.size();
        const bool learning = !IsFileUrl(m_options.url) &&
                              (!m_firstAnswerSeen || (several && m_multiRange == MultiRange::Unknown &&
                                                      requests.front().size() > 1));
        const size_t start = learning ? std::min<size_t>(1, room) : std::min(room, requests.size());
        if (learning && !m_transfers.empty()) return;
        size_t used = 0;
        for (size_t r = 0; r < start; ++r) used += requests[r].size();
        int tries = 0;
        for (size_t i = 0; i < used; ++i) tries = std::max(tries, ready[i].tries);
        for (size_t i = used; i < ready.size(); ++i) later.push_back(ready[i]);
        m_pending = std::move(later);
        for (size_t r = 0; r < start; ++r) {
            auto transfer = std::make_unique<Transfer>(Transfer::Kind::Blocks, *this);
            transfer->m_runs = requests[r];
            transfer->m_tries = tries;
            if (NewEasy(m_options.url, *transfer) == nullptr) {
                Fail(ExchangeEnd::NoResources, "no transfer handle");
                return;
            }
            transfer->m_range = RangeValue(transfer->m_runs, m_blockBytes, m_size);
            curl_easy_setopt(transfer->m_easy, CURLOPT_RANGE, transfer->m_range.c_str());
            if (!m_validator.empty()) {
                transfer->m_headers =
                    curl_slist_append(transfer->m_headers, ("If-Range: " + m_validator).c_str());
                curl_easy_setopt(transfer->m_easy, CURLOPT_HTTPHEADER, transfer->m_headers);
            }
            curl_multi_add_handle(m_multi, transfer->m_easy);
            m_transfers.push_back(std::move(transfer));
        }
        if (learning) return;
    }
}

void WebRepair::Pump(Clock::time_point deadline) {
    int running = 0;
    curl_multi_perform(m_multi, &running);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Bounded so that a stop is seen soon even when nothing moves.
    const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 50));
    // Waits only while every transfer runs on: one that ended is handled at once.
    if (running == static_cast<int>(m_transfers.size())) {
        curl_multi_poll(m_multi, nullptr, 0, wait, nullptr);
        curl_multi_perform(m_multi, &running);
    }
    std::vector<std::pair<Transfer*, CURLcode>> ended;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* done = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
        ended.emplace_back(done, message->data.result);
    }
    // A transfer that received nothing for the silence bound counts as dropped.
    const auto now = Clock::now();
    for (const auto& transfer : m_transfers) {
        const bool listed =
            std::any_of(ended.begin(), ended.end(), [&](const auto& e) { return e.first == transfer.get(); });
        if (!transfer->m_sent) {
            // Still waiting for a connection (its own bound is the connect time-out):
            // silence counts from the moment the request went out.
            curl_off_t sent = 0;
            curl_easy_getinfo(transfer->m_easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
            transfer->m_sent = sent > 0;
            transfer->m_lastActivity = now;
        }
        if (!listed && now - transfer->m_lastActivity > m_options.silenceTimeout) {
            std::snprintf(transfer->m_error, sizeof transfer->m_error, "nothing received for %lld ms",
                          static_cast<long long>(m_options.silenceTimeout.count()));
            ended.emplace_back(transfer.get(), CURLE_OPERATION_TIMEDOUT);
        }
    }
    for (const auto& [done, code] : ended) {
        curl_multi_remove_handle(m_multi, done->m_easy);
        for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it) {
            if (it->get() != done) continue;
            std::unique_ptr<Transfer> owned = std::move(*it);
            m_transfers.erase(it);
            if (owned->m_kind == Transfer::Kind::Blocks) {
                // A whole-object read ends; what it did not bring is asked for again.
                if (owned.get() == m_wholeReader) m_wholeReader = nullptr;
                Complete(*owned, code);
            } else {
                m_listResult = code;
                m_listTransfer = std::move(owned);
            }
            break;
        }
    }
}

bool WebRepair::StartPassEarly(const std::vector<uint8_t>& bytes, std::string& refusal) {
    if (m_earlyPass != nullptr || m_listHeaderRead || bytes.size() < 16) return true;
    std::string error;
    const std::optional<int64_t> length = ListHeaderLength(bytes.data(), bytes.size(), error);
    if (length && bytes.size() < static_cast<size_t>(*length)) return true;  // the rest is on its way
    // Checked whole before anything is sized by it.
    const std::optional<ListHeader> header =
        length ? ReadListHeader(bytes.data(), bytes.size(), error) : std::nullopt;
    if (!header) {
        refusal = m_listUrl + ": " + error;
        return false;
    }
    m_listHeaderRead = true;
    if (header->fileSize != m_size) return true;  // told once the list is read
    m_earlyBlockBytes = header->blockBytes;
    m_earlyPass = std::make_unique<CrcPass>(m_fd.Get(), 0, m_size, m_earlyBlockBytes, PassOptionsOf());
    return true;
}

void WebRepair::ReportProgress(bool last) {
    const auto now = Clock::now();
    if (!last && now - m_lastProgress < kProgressInterval) return;
    m_lastProgress = now;
    ExchangeProgress progress;
    progress.phase = ExchangePhase::Transfer;
    progress.blocksDone = m_written;
    progress.blocksTotal = m_differing;
    progress.bytesDone = static_cast<int64_t>(m_writtenBytes);
    progress.bytesTotal = m_differingBytes;
    m_observer.OnProgress(progress);
}

bool WebRepair::FetchList(std::string& reason, ExchangeEnd& end) {
    for (int tries = 0;; ++tries) {
        auto transfer = std::make_unique<Transfer>(Transfer::Kind::List, *this);
        if (NewEasy(m_listUrl, *transfer) == nullptr) {
            end = ExchangeEnd::NoResources;
            reason = "no transfer handle";
            return false;
        }
        Transfer* list = transfer.get();
        curl_multi_add_handle(m_multi, list->m_easy);
        m_transfers.push_back(std::move(transfer));
        while (m_listTransfer == nullptr) {
            if (m_options.stop != nullptr && m_options.stop->load()) {
                end = ExchangeEnd::Stopped;
                reason = "stopped";
                return false;
            }
            Pump(Clock::now() + std::chrono::milliseconds(50));
        }
        std::unique_ptr<Transfer> done = std::move(m_listTransfer);
        long status = 0;
        curl_easy_getinfo(done->m_easy, CURLINFO_RESPONSE_CODE, &status);
        ++m_stats.requests;
        const bool file = IsFileUrl(m_listUrl);
        if (m_listResult == CURLE_OK && (file || status == 200)) {
            m_stats.listBytes = done->m_listBytes.size();
            std::string error;
            std::optional<ListFile> decoded =
                DecodeList(done->m_listBytes.data(), done->m_listBytes.size(), error);
            if (!decoded) {
                end = ExchangeEnd::ReadFailed;
                reason = m_listUrl + ": " + error;
                return false;
            }
            m_list = std::move(*decoded);
            return true;
        }
        if (!done->m_abort.empty()) {
            end = ExchangeEnd::ReadFailed;
            reason = done->m_abort;
            return false;
        }
        const std::string what =
            m_listResult != CURLE_OK
                ? std::string(done->m_error[0] != '\0' ? done->m_error : curl_easy_strerror(m_listResult))
                : "HTTP " + std::to_string(status);
        if (!Retryable(m_listResult, status) || tries + 1 >= m_options.maxTries) {
            end = ExchangeEnd::CannotConnect;
            reason = m_listUrl + ": " + what;
            if (Retryable(m_listResult, status))
                reason += " (" + std::to_string(m_options.maxTries) + " tries)";
            return false;
        }
        ++m_stats.retries;
        const auto until = Clock::now() + Backoff(tries + 1, done->m_answer);
        while (Clock::now() < until) {
            if (m_options.stop != nullptr && m_options.stop->load()) {
                end = ExchangeEnd::Stopped;
                reason = "stopped";
                return false;
            }
            Pump(until);
        }
    }
}

bool WebRepair::Fetch(std::string& reason, ExchangeEnd& end) {
    for (;;) {
        Dispatch();
        if (m_failed) break;
        if (m_transfers.empty() && m_pending.empty()) break;
        if (m_options.stop != nullptr && m_options.stop->load()) {
            end = ExchangeEnd::Stopped;
            reason = "stopped";
            return false;
        }
        auto deadline = Clock::now() + std::chrono::milliseconds(50);
        for (const Pending& pending : m_pending)
            deadline = std::min(deadline, std::max(pending.notBefore, Clock::now()));
        Pump(deadline);
        ReportProgress(false);
    }
    ReportProgress(true);
    if (m_failed) {
        end = m_failEnd;
        reason = m_failReason;
        return false;
    }
    return true;
}

ExchangeResult WebRepair::Run() {
    m_listUrl = m_options.listUrl.empty() ? m_options.url + ".mendle" : m_options.listUrl;
    m_observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Opening, 0, 0, {}});
    const int flags = (m_options.dryRun ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC;
    m_fd = UniqueFd(open(m_options.path.c_str(), flags));
    if (!m_fd.Valid()) return Finish(ExchangeEnd::CannotOpen, m_options.path + ": " + std::strerror(errno));
    struct stat info {};
    if (fstat(m_fd.Get(), &info) != 0) {
        return Finish(ExchangeEnd::CannotOpen, m_options.path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode))
        return Finish(ExchangeEnd::CannotOpen, m_options.path + ": not a regular file");
    fcntl(m_fd.Get(), F_SETFL, 0);
    m_size = info.st_size;
    m_result.fileSize = m_size;
    m_observer.OnEvent({ExchangeEventKind::FileOpened, ExchangePhase::Opening, m_size, 0, {}});

    InitCurl();
    m_multi = curl_multi_init();
    if (m_multi == nullptr) return Finish(ExchangeEnd::NoResources, "no transfer handle");
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(std::max(1, m_options.maxConnections)));

    m_observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Connecting, 0, 0, {}});
    m_observer.OnEvent({ExchangeEventKind::Connecting, ExchangePhase::Connecting, UrlPort(m_listUrl), 0,
                        UrlHost(m_listUrl)});
    std::string reason;
    ExchangeEnd end = ExchangeEnd::Completed;
    if (!FetchList(reason, end)) return Finish(end, reason);
    m_observer.OnEvent({ExchangeEventKind::Connected, ExchangePhase::Connecting, 0, 0, m_listUrl});
    m_observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Handshake, 0, 0, {}});
    m_blockBytes = m_list.blockBytes;
    m_result.blockSizeKB = static_cast<int32_t>((m_blockBytes + 1023) / 1024);
    if (m_list.fileSize != m_size) {
        m_result.peerFileSize = m_list.fileSize;
        return Finish(ExchangeEnd::SizeStop, m_listUrl + " lists a file of " +
                                                 std::to_string(m_list.fileSize) + " bytes; " +
                                                 m_options.path + " has " + std::to_string(m_size));
    }
    const auto blocks = static_cast<int64_t>(m_list.blocks.size());
    m_observer.OnEvent(
        {ExchangeEventKind::SizesAgreed, ExchangePhase::Handshake, blocks, m_result.blockSizeKB, {}});

    m_observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Checksums, 0, 0, {}});
    auto progress = [&](int64_t bytes) {
        ExchangeProgress figures;
        figures.phase = ExchangePhase::Checksums;
        figures.bytesDone = bytes;
        figures.bytesTotal = m_size;
        figures.blocksDone = bytes / m_blockBytes;
        figures.blocksTotal = blocks;
        m_observer.OnProgress(figures);
    };
    std::vector<uint32_t> crcs;
    PassResult read;
    if (m_earlyPass != nullptr && m_earlyBlockBytes == m_blockBytes) {
        read = m_earlyPass->Wait(progress);
        crcs = std::move(m_earlyPass->Crcs());
    } else {
        m_earlyPass.reset();
        read = BlockCrcList(m_fd.Get(), m_size, m_blockBytes, crcs, PassOptionsOf(), progress);
    }
    m_earlyPass.reset();
    if (read.stopped) return Finish(ExchangeEnd::Stopped, "stopped");
    if (!read.complete)
        m_observer.OnEvent({ExchangeEventKind::ShortFile, ExchangePhase::Checksums, read.bytesRead, 0, {}});
    m_observer.OnEvent({ExchangeEventKind::ChecksumsDone, ExchangePhase::Checksums, 0, 0, {}});

    m_state.assign(static_cast<size_t>(blocks), kSame);
    std::vector<int64_t> differing;
    for (int64_t i = 0; i < blocks; ++i) {
        // Blocks past a short read are fetched as well: their CRC-32 is not the file's.
        const bool unread =
            i * m_blockBytes + std::min(m_blockBytes, m_size - i * m_blockBytes) > read.bytesRead;
        if (unread || crcs[static_cast<size_t>(i)] != m_list.blocks[static_cast<size_t>(i)].crc) {
            differing.push_back(i);
            m_state[static_cast<size_t>(i)] = kWanted;
            m_differingBytes += std::min(m_blockBytes, m_size - i * m_blockBytes);
        }
    }
    m_differing = static_cast<int64_t>(differing.size());
    m_result.differing = static_cast<int32_t>(m_differing);
    m_observer.OnEvent({ExchangeEventKind::Counted, ExchangePhase::Checksums, m_differing, 0, {}});
    if (m_options.dryRun || differing.empty()) {
        m_observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Closing, 0, 0, {}});
        return Finish(ExchangeEnd::Completed, {});
    }

    m_observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Transfer, m_differing, 0, {}});
    Requeue(differing, 0, {});
    const bool fetched = Fetch(reason, end);
    m_observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Closing, 0, 0, {}});
    // What was written whole and checked stays, whatever ended the rest.
    if (m_written > 0 && fsync(m_fd.Get()) != 0 && fetched) {
        return Finish(ExchangeEnd::WriteFailed, "sync " + m_options.path + ": " + std::strerror(errno));
    }
    if (close(m_fd.Release()) != 0 && fetched) {
        return Finish(ExchangeEnd::WriteFailed, "close " + m_options.path + ": " + std::strerror(errno));
    }
    if (!fetched) return Finish(end, reason);
    if (m_stats.refusedBlocks > 0) {
        std::string text = m_refusedReason;
        if (m_stats.refusedBlocks > 1)
            text += " (and " + std::to_string(m_stats.refusedBlocks - 1) + " more)";
        return Finish(ExchangeEnd::BlockMismatch, text);
    }
    return Finish(ExchangeEnd::Completed, {});
}

}  // namespace

bool IsWebSourceUrl(const std::string& text) {
    const std::string lower = AsciiLower(text.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 ||
           lower.rfind("file://", 0) == 0;
}

std::string UrlHost(const std::string& url) {
    const size_t begin = url.find("://");
    if (AsciiLower(url.substr(0, 5)) == "file:" || begin == std::string::npos) return url;
    const size_t end = url.find_first_of("/?#", begin + 3);
    std::string host = url.substr(begin + 3, end == std::string::npos ? std::string::npos : end - begin - 3);
    const size_t at = host.rfind('@');
    if (at != std::string::npos) host = host.substr(at + 1);  // never a user name or password
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
        host = host.substr(0, colon);
    return host;
}

int UrlPort(const std::string& url) {
    const std::string lower = AsciiLower(url);
    if (lower.rfind("file:", 0) == 0) return 0;
    const bool https = lower.rfind("https:", 0) == 0;
    const size_t hostBegin = url.find("://");
    if (hostBegin == std::string::npos) return https ? 443 : 80;
    const size_t hostEnd = url.find_first_of("/?#", hostBegin + 3);
    const std::string host =
        url.substr(hostBegin + 3, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostBegin - 3);
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        const int port = std::atoi(host.c_str() + colon + 1);
        if (port > 0 && port < 65536) return port;
    }
    return https ? 443 : 80;
}

ExchangeResult RunWebRepair(const WebRepairOptions& options, ExchangeObserver& observer,
                            WebRepairStats* stats) {
    WebRepairStats local;
    WebRepair repair(options, observer, stats != nullptr ? *stats : local);
    return repair.Run();
}

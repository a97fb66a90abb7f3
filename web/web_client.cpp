#include "web_client.h"

#include <curl/curl.h>
#include <fcntl.h>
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
#include <new>

#include "crc_pass.h"
#include "exchange_session.h"
#include "failure_reason.h"
#include "file_open.h"
#include "list_compute.h"
#include "list_file.h"
#include "publish.h"
#include "range_body.h"
#include "range_plan.h"
#include "set_sketch.h"
#include "strong_hash.h"
#include "unique_handle.h"

namespace {

using Clock = std::chrono::steady_clock;

// The root of a list's block entries.
Sha256 RootOf(const ListFile& list) {
    std::vector<StrongHash> hashes(list.blocks.size());
    for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = list.blocks[i].sha;
    return CopyRoot(hashes);
}

constexpr int kMaxInFlight = 16;
constexpr auto kMaxBackoff = std::chrono::milliseconds(5000);
constexpr auto kMaxRetryAfter = std::chrono::milliseconds(10000);
constexpr long kMaxRedirects = 10;
// The copy's root checked after the blocks came, and once more after a second fetch.
constexpr int kHashRounds = 2;
// The list's first range: the header, the root and the first 220 symbols of a
// list as mendle writes it, within 4 KiB with the answer's headers.
constexpr int64_t kListHeadBytes = 3712;

void InitCurl() {
    // curl_global_init is meant to run once per process; the flag holds that even when several
    // repairs start together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A file URL has no HTTP status and no validator, so the checks of an answer branch on this.
bool IsFileUrl(const std::string& url) {
    return AsciiLower(url.substr(0, 5)) == "file:";
}

// The status and headers of the last answer a transfer got (after redirects,
// the final one).
struct Answer {
    long status = 0;
    std::string contentType;
    std::string contentRange;
    std::string acceptRanges;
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

std::string HeaderOf(CURL* easy, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr)
        return {};
    return TrimBlanks(header->value);
}

Answer AnswerOf(CURL* easy) {
    Answer answer;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.contentType = HeaderOf(easy, "Content-Type");
    answer.contentRange = HeaderOf(easy, "Content-Range");
    answer.acceptRanges = HeaderOf(easy, "Accept-Ranges");
    answer.etag = HeaderOf(easy, "ETag");
    answer.lastModified = HeaderOf(easy, "Last-Modified");
    answer.retryAfter = HeaderOf(easy, "Retry-After");
    return answer;
}

// A URL as libcurl reads it, freed with it.
class ParsedUrl {
public:
    explicit ParsedUrl(const std::string& url) : m_url(curl_url()) {
        m_code = m_url == nullptr ? CURLUE_OUT_OF_MEMORY : curl_url_set(m_url, CURLUPART_URL, url.c_str(), 0);
    }
    ~ParsedUrl() { curl_url_cleanup(m_url); }
    ParsedUrl(const ParsedUrl&) = delete;
    ParsedUrl& operator=(const ParsedUrl&) = delete;

    bool Valid() const { return m_code == CURLUE_OK; }
    const char* Error() const { return curl_url_strerror(m_code); }
    std::string Part(CURLUPart part, unsigned int flags = 0) const {
        char* text = nullptr;
        if (!Valid() || curl_url_get(m_url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
        std::string value(text);
        curl_free(text);
        return value;
    }
    bool Set(CURLUPart part, const std::string& value) {
        return Valid() && curl_url_set(m_url, part, value.c_str(), 0) == CURLUE_OK;
    }

private:
    CURLU* m_url;
    CURLUcode m_code;
};

// Retries on what a later try can mend: 5xx, 429 and connections that failed or dropped.
bool Retryable(CURLcode code, long status) {
    switch (code) {
        // CURLE_OK only says that the transfer ran to its end. An HTTP error page arrives that way
        // too, so the status decides.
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

// Bytes of the list wanted at an offset, and those of them that came.
struct ListSpan {
    int64_t offset = 0;
    int64_t length = 0;
    std::vector<uint8_t> bytes;
    int64_t got = 0;
};

// One run of the repair: its file, list, blocks and the transfers under way.
class WebRepair {
public:
    WebRepair(const WebRepairOptions& options, ExchangeObserver& observer, WebRepairStats& stats)
        : m_options(options), m_report(observer, ExchangePhase::Opening), m_stats(stats) {}
    ~WebRepair();

    ExchangeResult Run();

    // Called from the transfers' callbacks; nothing thrown unwinds through libcurl.
    size_t OnBody(Transfer& transfer, const uint8_t* data, size_t size);

private:
    // A run waiting to be asked for. tries counts the attempts already used up, and a default
    // notBefore is the clock's epoch, so such a run is ready at once.
    struct Pending {
        BlockRun run;
        int tries = 0;
        Clock::time_point notBefore{};
    };
    // A block goes from kWanted to kWritten or kRefused and does not return. Only kWanted blocks
    // are asked for again, so one that failed its SHA-256 is not fetched twice.
    enum BlockState : uint8_t { kSame = 0, kWanted, kWritten, kRefused };

    ExchangeResult Finish(ExchangeEnd end, std::string reason);
    CURL* NewEasy(const std::string& url, Transfer& transfer);
    // The list's first bytes (all of it, from a server that ignores ranges).
    bool FetchListHead(std::string& reason, ExchangeEnd& end);
    // Bytes of the list at the spans' places, from its first bytes or with
    // range requests (several ranges each where the server takes them).
    bool FetchListSpans(std::vector<ListSpan>& spans, std::string& reason, ExchangeEnd& end);
    void DecideListBody(Transfer& transfer);
    void StoreList(Transfer& transfer, int64_t offset, const uint8_t* data, size_t size);
    // Which blocks differ, from the summary where the list has one and it
    // decodes, else from every block entry; each one found is wanted.
    bool Compare(std::string& reason, ExchangeEnd& end);
    // The differing blocks the summary gives, their entries fetched and
    // checked; nothing (and no reason) when it cannot say, so that every
    // entry is compared instead.
    std::optional<std::vector<int64_t>> FromSummary(std::string& reason, ExchangeEnd& end);
    // The entries of blocks (ascending) not yet known.
    bool FetchEntries(const std::vector<int64_t>& blocks, std::string& reason, ExchangeEnd& end);
    // Every block entry, fetched once.
    bool FetchAllEntries(std::string& reason, ExchangeEnd& end);
    void TakeEntry(int64_t block, const uint8_t* entry);
    bool Fetch(std::string& reason, ExchangeEnd& end);
    void Dispatch();
    void PrunePending();
    void Complete(Transfer& transfer, CURLcode code);
    void Requeue(const std::vector<int64_t>& blocks, int tries, Clock::time_point notBefore);
    std::vector<int64_t> MissingOf(const Transfer& transfer) const;
    void Assemble(Transfer& transfer, int64_t offset, const uint8_t* data, size_t size);
    void Verify(int64_t block, const uint8_t* data, size_t size);
    void Want(int64_t block);
    void Fail(ExchangeEnd end, std::string reason);
    size_t TakeBody(Transfer& transfer, const uint8_t* data, size_t size);
    void DecideBody(Transfer& transfer);
    // The good copy's root: the list's, or in a list without one, its entries'.
    Sha256 GoodRoot() const;
    // The copy's root against the good copy's; found: the blocks whose
    // SHA-256 differs, empty when the whole copy is the list's file.
    bool HashCheck(std::vector<int64_t>& found, std::string& reason, ExchangeEnd& end);
    // The list's root against blocks that all match their entries: false, with why.
    bool Mismatch(std::string& reason, ExchangeEnd& end) const;
    // Waits for the multi's transfers (or the stop) at most until deadline.
    void Pump(Clock::time_point deadline);
    Sha256 OwnRoot() const { return CopyRoot(m_ownHashes); }
    bool Stopping() const { return m_options.stop != nullptr && m_options.stop->Requested(); }
    const std::atomic<bool>* StopFlag() const {
        return m_options.stop != nullptr ? m_options.stop->Flag() : nullptr;
    }
    PassOptions PassOptionsOf() const {
        PassOptions pass;
        pass.threads = m_options.threads;
        pass.stop = StopFlag();
        pass.strongHashes = true;
        return pass;
    }
    // The own pass begins as soon as the list's header has come and holds,
    // and reads while the rest of the list arrives; false and why when the
    // header does not hold (the list is then read no further).
    bool StartPassEarly(const std::vector<uint8_t>& bytes, std::string& refusal);
    std::chrono::milliseconds Backoff(int tries, const Answer& answer) const;

    const WebRepairOptions& m_options;
    ExchangeReport m_report;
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
    bool m_rangesWork = false;     // a 206 came: ranges are answered
    bool m_rangesIgnored = false;  // a 200 came to a range: no more ranges, the stream is read through
    std::string m_validator;
    bool m_firstAnswerSeen = false;
    Transfer* m_wholeReader = nullptr;  // the answer that reads the whole object through, if any
    std::vector<std::pair<std::unique_ptr<Transfer>, CURLcode>> m_listDone;  // the list's, once done
    std::vector<uint8_t> m_listHead;  // the list's first bytes, from offset 0
    bool m_listWhole = false;         // m_listHead holds all of the list
    int64_t m_listTotal = -1;         // the list's length, once known
    std::string m_listValidator;
    bool m_listOneRange = false;  // the server answers one range per request
    ListHeader m_header;
    Sha256 m_root{};                      // the good copy's, from the list's root section
    std::vector<StrongHash> m_ownHashes;  // of the copy's blocks, from the own pass
    std::vector<uint8_t> m_known;         // per block: its entry is in m_list.blocks
    bool m_allEntries = false;
    std::unique_ptr<CrcPass> m_earlyPass;
    bool m_listHeaderRead = false;
    int64_t m_earlyBlockBytes = 0;
    bool m_failed = false;
    bool m_noMemory = false;  // an answer's bytes could not be kept
    ExchangeEnd m_failEnd = ExchangeEnd::Completed;
    std::string m_failReason;
    std::string m_refusedReason;
    int64_t m_differing = 0;
    int64_t m_differingBytes = 0;
    int64_t m_wanted = 0;  // blocks still kWanted
    int64_t m_written = 0;
    uint64_t m_writtenBytes = 0;
};

class Transfer {
public:
    enum class Kind { List, Blocks };
    Transfer(Kind kind, WebRepair& repair) : m_kind(kind), m_repair(repair) {}
    // The handle goes first because it may still refer to the header list. It must already have
    // been taken out of the multi handle.
    ~Transfer() {
        if (m_easy != nullptr) curl_easy_cleanup(m_easy);
        if (m_headers != nullptr) curl_slist_free_all(m_headers);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    static size_t BodyCallback(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        return transfer->m_repair.OnBody(*transfer, reinterpret_cast<const uint8_t*>(data), size * count);
    }

    Kind m_kind;
    WebRepair& m_repair;
    CURL* m_easy = nullptr;
    curl_slist* m_headers = nullptr;
    std::string m_range;  // empty: the whole object asked for
    std::vector<BlockRun> m_runs;
    int m_tries = 0;
    bool m_decided = false;
    bool m_useBody = false;  // the body carries blocks (a 2xx of the good copy)
    bool m_multipart = false;
    bool m_duplicateWhole =
        false;              // a 200 left unread: another reads the object through, or several ranges refused
    bool m_enough = false;  // a read-through ended early: no wanted block was left
    RangeBody m_body;
    std::string m_abort;  // why the body was refused (the transfer then ends with a write error)
    // The block being put together from consecutive bytes.
    int64_t m_block = -1;
    int64_t m_fill = 0;
    std::vector<uint8_t> m_buffer;
    // The list's: its first bytes (m_head), or the spans it was asked for.
    bool m_head = false;
    std::vector<ListSpan>* m_spans = nullptr;
    bool m_severalSpans = false;
    int64_t m_rangeFirst = 0;
    char m_error[CURL_ERROR_SIZE] = {};
};

WebRepair::~WebRepair() {
    // No stop may wake a multi handle that is gone.
    if (m_options.stop != nullptr) m_options.stop->UnwatchWake(this);
    for (auto& transfer : m_transfers) curl_multi_remove_handle(m_multi, transfer->m_easy);
    m_transfers.clear();
    if (m_multi != nullptr) curl_multi_cleanup(m_multi);
}

ExchangeResult WebRepair::Finish(ExchangeEnd end, std::string reason) {
    m_report.Flush();
    m_result.end = end;
    m_result.endedIn = m_report.Figures().phase;
    m_result.reason = std::move(reason);
    m_result.cause = CauseOfEnd(end, FailureCause::None);
    // The one failure here that the engine's open told in its own terms.
    if (end == ExchangeEnd::CannotOpen) m_result.detail = LastFailureDetail();
    m_result.blocksMoved = static_cast<int32_t>(m_written);
    m_result.bytesMoved = m_writtenBytes;
    m_result.seconds = std::chrono::duration<double>(Clock::now() - m_began).count();
    return m_result;
}

void WebRepair::Fail(ExchangeEnd end, std::string reason) {
    // The first failure is kept. What follows from it, such as transfers cut off because m_failed
    // is set, does not replace its reason.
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
    // Silence: under a byte a second for that long drops the transfer (CURLE_OPERATION_TIMEDOUT).
    const auto silence = std::max<int64_t>(1, (m_options.silenceTimeout.count() + 999) / 1000);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(silence));
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (!m_options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, m_options.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "mendle");
    return easy;
}

// What the answer's body is, from its headers: blocks at offsets, the whole
// object, or nothing to read (an error page, or a changed object).
void WebRepair::DecideBody(Transfer& transfer) {
    transfer.m_decided = true;
    const Answer answer = AnswerOf(transfer.m_easy);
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
    const bool severalRanges = !transfer.m_range.empty() && transfer.m_runs.size() > 1;
    if (file) {
        transfer.m_body.StartPlain(transfer.m_runs.front().first * m_blockBytes);
    } else if (answer.status == 200 && severalRanges && AsciiLower(answer.acceptRanges) == "bytes") {
        // Several ranges declined by a server that takes one (object stores,
        // nginx with max_ranges 1): one range per request from now on.
        transfer.m_duplicateWhole = true;
        m_multiRange = MultiRange::No;
        return;
    } else if (answer.status == 200) {
        // Ranges ignored: the whole object arrives. It is read through, the
        // wanted blocks kept as they pass, and no range is asked for again.
        m_rangesIgnored = true;
        if (m_wanted == 0 || m_wholeReader != nullptr) {
            transfer.m_duplicateWhole = true;  // one read of the whole object at a time
            return;
        }
        transfer.m_body.StartPlain(0);
        m_wholeReader = &transfer;
        m_stats.wholeObject = true;
    } else if (std::optional<std::string> boundary = ByterangesBoundary(answer.contentType)) {
        m_rangesWork = true;
        transfer.m_body.StartMultipart(*boundary, m_size);
        transfer.m_multipart = true;
        m_multiRange = MultiRange::Yes;
        m_stats.multiRange = true;
        ++m_stats.multiRangeAnswers;
    } else {
        m_rangesWork = true;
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
    try {
        return TakeBody(transfer, data, size);
    } catch (const std::bad_alloc&) {
        // Memory that cannot be had ends the repair with its reason.
        transfer.m_abort = "no memory for what " +
                           (transfer.m_kind == Transfer::Kind::List ? m_listUrl : m_options.url) + " sent";
        m_noMemory = true;
        Fail(ExchangeEnd::NoResources, transfer.m_abort);
        return 0;
    }
}

size_t WebRepair::TakeBody(Transfer& transfer, const uint8_t* data, size_t size) {
    m_stats.bytesReceived += size;
    if (transfer.m_kind == Transfer::Kind::List) {
        if (!transfer.m_decided) DecideListBody(transfer);
        if (!transfer.m_abort.empty() || transfer.m_duplicateWhole) return 0;
        if (!transfer.m_useBody) return size;  // an error page: its status says enough
        m_stats.listBytes += size;
        if (!transfer.m_body.Feed(data, size, [&](int64_t offset, const uint8_t* bytes, size_t length) {
                StoreList(transfer, offset, bytes, length);
            })) {
            transfer.m_abort = "the answer from " + m_listUrl + " does not read: " + transfer.m_body.Error();
            return 0;
        }
        if (!transfer.m_abort.empty()) return 0;
        if (transfer.m_head && !StartPassEarly(m_listHead, transfer.m_abort)) return 0;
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
    if (&transfer == m_wholeReader && m_wanted == 0) {
        transfer.m_enough = true;  // the rest of the object holds nothing wanted
        return 0;
    }
    return m_failed ? 0 : size;
}

// Splits a piece at block borders. At 16384 bytes a block, 5000 bytes from offset 30000 give 2768
// to the end of block 1 and 2232 to the start of block 2. Bytes past the end of the file are
// dropped.
void WebRepair::Assemble(Transfer& transfer, int64_t offset, const uint8_t* data, size_t size) {
    while (size > 0 && offset < m_size && !m_failed) {
        const int64_t block = offset / m_blockBytes;
        const int64_t start = block * m_blockBytes;
        const int64_t length = std::min(m_blockBytes, m_size - start);
        const int64_t within = offset - start;
        const size_t take =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - within));
        // Asked for each piece again, because another transfer may have written the block in the
        // meantime.
        if (m_state[static_cast<size_t>(block)] == kWanted) {
            // Gathering starts only at a block's first byte. If a range begins in the middle of a
            // block, the rest of that block is passed over and the block stays wanted.
            if (within == 0) {
                transfer.m_block = block;
                transfer.m_fill = 0;
                transfer.m_buffer.resize(static_cast<size_t>(length));
            }
            // Holds only while the bytes follow one another without a gap, so a full buffer is
            // known to have no holes.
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
    const Sha256 sha = StrongHashOf(data, size);
    const auto index = static_cast<size_t>(block);
    const int64_t offset = block * m_blockBytes;
    // A block whose entry was never read is not written either.
    if (m_known[index] == 0 || sha != m_list.blocks[index].sha) {
        m_state[index] = kRefused;
        --m_wanted;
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
    --m_wanted;
    ++m_written;
    m_writtenBytes += size;
}

void WebRepair::Want(int64_t block) {
    const auto index = static_cast<size_t>(block);
    if (m_state[index] == kWanted) return;
    m_state[index] = kWanted;
    ++m_wanted;
    ++m_differing;
    const int64_t length = std::min(m_blockBytes, m_size - block * m_blockBytes);
    m_differingBytes += length;
    m_result.differingBytes += static_cast<uint64_t>(length);
}

// The blocks a transfer asked for that are still wanted, whichever transfer brought the others.
// The order is ascending, as MergeRuns needs it, because a request's runs are in file order.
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
    // Neighbours are merged again, so a range that came in part is asked for as a shorter one.
    for (const BlockRun& run : MergeRuns(blocks)) m_pending.push_back({run, tries, notBefore});
}

// Runs whose blocks came meanwhile (another answer, a read-through) are cut to what is still wanted.
void WebRepair::PrunePending() {
    std::deque<Pending> kept;
    for (const Pending& pending : m_pending) {
        int64_t first = -1;
        for (int64_t block = pending.run.first; block <= pending.run.last + 1; ++block) {
            const bool wanted = block <= pending.run.last && m_state[static_cast<size_t>(block)] == kWanted;
            if (wanted && first < 0) first = block;
            if (!wanted && first >= 0) {
                kept.push_back({{first, block - 1}, pending.tries, pending.notBefore});
                first = -1;
            }
        }
    }
    m_pending = std::move(kept);
}

std::chrono::milliseconds WebRepair::Backoff(int tries, const Answer& answer) const {
    // Only the form in seconds is used; a date falls through to the doubling below. Fewer than six
    // digits keeps the number small for the conversion. A value of 3 waits 3 seconds, and 30 is
    // cut to 10.
    if (!answer.retryAfter.empty() &&
        std::all_of(answer.retryAfter.begin(), answer.retryAfter.end(), ::isdigit) &&
        answer.retryAfter.size() < 6) {
        return std::min(kMaxRetryAfter, std::chrono::milliseconds(1000 * std::stol(answer.retryAfter)));
    }
    auto wait = m_options.firstBackoff;
    // Doubles for each try after the first: starting from 200 ms it gives 200, 400, 800 and so on,
    // and what would be 6400 is cut to 5000.
    for (int i = 1; i < tries && wait < kMaxBackoff; ++i) wait *= 2;
    return std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackoff));
}

void WebRepair::Complete(Transfer& transfer, CURLcode code) {
    ++m_stats.requests;
    if (transfer.m_tries > 0) ++m_stats.retries;
    const Answer answer = AnswerOf(transfer.m_easy);
    const long status = answer.status;
    long version = 0;
    curl_easy_getinfo(transfer.m_easy, CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_2_0) m_stats.http2 = true;
    if (m_failed || transfer.m_enough) return;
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
        Requeue(missing, transfer.m_tries + 1, Clock::now() + Backoff(transfer.m_tries + 1, answer));
        return;
    }
    Fail(code == CURLE_OK ? ExchangeEnd::ConnectionLost : ExchangeEnd::CannotConnect,
         m_options.url + ": " + what);
}

void WebRepair::Dispatch() {
    PrunePending();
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
        const bool file = IsFileUrl(m_options.url);
        if (m_rangesIgnored && !file) {
            // The server answers every range with the whole object: one request
            // without a range reads it through for every block still wanted.
            if (!m_transfers.empty()) return;
            auto transfer = std::make_unique<Transfer>(Transfer::Kind::Blocks, *this);
            for (const Pending& pending : ready) {
                transfer->m_runs.push_back(pending.run);
                transfer->m_tries = std::max(transfer->m_tries, pending.tries);
            }
            m_pending = std::move(later);
            if (NewEasy(m_options.url, *transfer) == nullptr) {
                Fail(ExchangeEnd::NoResources, "no transfer handle");
                return;
            }
            curl_multi_add_handle(m_multi, transfer->m_easy);
            m_transfers.push_back(std::move(transfer));
            return;
        }
        const bool several = m_multiRange != MultiRange::No && !file;
        std::vector<BlockRun> runs;
        for (const Pending& pending : ready) runs.push_back(pending.run);
        std::vector<std::vector<BlockRun>> requests = GroupRequests(
            runs, m_blockBytes, m_size, several ? std::max<size_t>(1, m_options.maxRangesPerRequest) : 1);
        // A request goes alone until one is answered with ranges: that answer
        // gives the validator that every later request carries in If-Range,
        // and a server that ignores ranges is sent no second request for them
        // while its first answer is still arriving. Likewise while it is not
        // known whether the server answers several ranges at once.
        const size_t room = static_cast<size_t>(kMaxInFlight) - m_transfers.size();
        const bool learning =
            !file && (!m_firstAnswerSeen || !m_rangesWork ||
                      (several && m_multiRange == MultiRange::Unknown && requests.front().size() > 1));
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
    // Waits only while every transfer runs on: one that ended is handled at once.
    // libcurl's own timers (connect, silence) shorten the wait; a stop ends it.
    if (running == static_cast<int>(m_transfers.size()) && !Stopping()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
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
                m_listDone.emplace_back(std::move(owned), code);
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

void WebRepair::DecideListBody(Transfer& transfer) {
    transfer.m_decided = true;
    if (IsFileUrl(m_listUrl)) {
        transfer.m_body.StartPlain(transfer.m_rangeFirst);
        transfer.m_useBody = true;
        return;
    }
    const Answer answer = AnswerOf(transfer.m_easy);
    const std::string changed = "the list at " + m_listUrl + " changed while it was read";
    if (answer.status == 200 && transfer.m_severalSpans && AsciiLower(answer.acceptRanges) == "bytes") {
        // Several ranges declined by a server that takes one: left unread, one range per request from now on.
        transfer.m_duplicateWhole = true;
        m_listOneRange = true;
        return;
    }
    if (answer.status == 200) {
        // Ranges ignored: the whole list, which serves as well, but only as the first answer.
        if (!transfer.m_head) {
            transfer.m_abort = changed;
            return;
        }
        m_listWhole = true;
        transfer.m_body.StartPlain(0);
        transfer.m_useBody = true;
        return;
    }
    if (answer.status != 206) return;
    if (transfer.m_head) {
        m_listValidator = answer.Validator();
    } else if (answer.Validator() != m_listValidator) {
        transfer.m_abort = changed;
        return;
    }
    if (std::optional<std::string> boundary = ByterangesBoundary(answer.contentType)) {
        transfer.m_body.StartMultipart(*boundary, m_listTotal);
        transfer.m_multipart = true;
    } else {
        const std::optional<ContentRange> range = ParseContentRange(answer.contentRange);
        if (!range) {
            transfer.m_abort = "a 206 answer from " + m_listUrl + " without a Content-Range that reads";
            return;
        }
        if (transfer.m_head) {
            m_listTotal = range->total;
        } else if (range->total != m_listTotal) {
            transfer.m_abort = changed;
            return;
        }
        if (transfer.m_severalSpans) m_listOneRange = true;  // several asked for, one answered
        transfer.m_body.StartPlain(range->first);
    }
    transfer.m_useBody = true;
}

void WebRepair::StoreList(Transfer& transfer, int64_t offset, const uint8_t* data, size_t size) {
    if (transfer.m_head) {
        // A list longer than any list of a file of this size is not one.
        const auto end = static_cast<uint64_t>(offset) + size;
        if (end > static_cast<uint64_t>(ListMostBytes(m_size))) {
            transfer.m_abort = "the list at " + m_listUrl + " is longer than any list of a file of " +
                               std::to_string(m_size) + " bytes";
            return;
        }
        if (m_listHead.size() < end) m_listHead.resize(static_cast<size_t>(end));
        std::memcpy(m_listHead.data() + offset, data, size);
        return;
    }
    std::vector<ListSpan>& spans = *transfer.m_spans;
    const int64_t end = offset + static_cast<int64_t>(size);
    // The first span that ends after offset; the spans are in order and apart.
    auto it = std::upper_bound(spans.begin(), spans.end(), offset, [](int64_t at, const ListSpan& span) {
        return at < span.offset + span.length;
    });
    for (; it != spans.end() && it->offset < end; ++it) {
        const int64_t from = std::max(offset, it->offset);
        const int64_t to = std::min(end, it->offset + it->length);
        std::memcpy(it->bytes.data() + (from - it->offset), data + (from - offset),
                    static_cast<size_t>(to - from));
        it->got = std::min(it->length, it->got + (to - from));
    }
}

bool WebRepair::FetchListHead(std::string& reason, ExchangeEnd& end) {
    const bool file = IsFileUrl(m_listUrl);
    for (int tries = 0;; ++tries) {
        m_listHead.clear();
        m_listWhole = false;
        auto transfer = std::make_unique<Transfer>(Transfer::Kind::List, *this);
        if (NewEasy(m_listUrl, *transfer) == nullptr) {
            end = ExchangeEnd::NoResources;
            reason = "no transfer handle";
            return false;
        }
        transfer->m_head = true;
        transfer->m_range = "0-" + std::to_string(kListHeadBytes - 1);
        curl_easy_setopt(transfer->m_easy, CURLOPT_RANGE, transfer->m_range.c_str());
        curl_multi_add_handle(m_multi, transfer->m_easy);
        m_transfers.push_back(std::move(transfer));
        while (m_listDone.empty()) {
            if (Stopping()) {
                end = ExchangeEnd::Stopped;
                reason = "stopped";
                return false;
            }
            Pump(Clock::now() + std::chrono::seconds(1));
        }
        auto [done, code] = std::move(m_listDone.front());
        m_listDone.clear();
        const Answer answer = AnswerOf(done->m_easy);
        ++m_stats.requests;
        if (!done->m_abort.empty()) {
            end = m_noMemory ? ExchangeEnd::NoResources : ExchangeEnd::ReadFailed;
            reason = done->m_abort;
            return false;
        }
        if (code == CURLE_OK && (file || answer.status == 200 || answer.status == 206)) {
            if (file) {
                // A file's length is its own: the range answer does not tell it.
                struct stat info {};
                const std::string path = ParsedUrl(m_listUrl).Part(CURLUPART_PATH, CURLU_URLDECODE);
                if (stat(path.c_str(), &info) == 0) m_listTotal = info.st_size;
            }
            if (m_listWhole || static_cast<int64_t>(m_listHead.size()) < kListHeadBytes) {
                m_listWhole = true;
                m_listTotal = static_cast<int64_t>(m_listHead.size());
            }
            if (m_listTotal > ListMostBytes(m_size)) {
                end = ExchangeEnd::ReadFailed;
                reason = m_listUrl + ": list file of " + std::to_string(m_listTotal) +
                         " bytes, longer than any list of a file of " + std::to_string(m_size) + " bytes";
                return false;
            }
            return true;
        }
        const std::string what =
            code != CURLE_OK
                ? std::string(done->m_error[0] != '\0' ? done->m_error : curl_easy_strerror(code))
                : "HTTP " + std::to_string(answer.status);
        if (!Retryable(code, answer.status) || tries + 1 >= m_options.maxTries) {
            end = ExchangeEnd::CannotConnect;
            reason = m_listUrl + ": " + what;
            if (Retryable(code, answer.status))
                reason += " (" + std::to_string(m_options.maxTries) + " tries)";
            return false;
        }
        ++m_stats.retries;
        const auto until = Clock::now() + Backoff(tries + 1, answer);
        while (Clock::now() < until) {
            if (Stopping()) {
                end = ExchangeEnd::Stopped;
                reason = "stopped";
                return false;
            }
            Pump(until);
        }
    }
}

bool WebRepair::FetchListSpans(std::vector<ListSpan>& spans, std::string& reason, ExchangeEnd& end) {
    const auto headBytes = static_cast<int64_t>(m_listHead.size());
    for (ListSpan& span : spans) {
        span.bytes.resize(static_cast<size_t>(span.length));
        if (span.offset + span.length > headBytes) continue;
        std::memcpy(span.bytes.data(), m_listHead.data() + span.offset, static_cast<size_t>(span.length));
        span.got = span.length;
    }
    const bool file = IsFileUrl(m_listUrl);
    int fruitless = 0;
    for (;;) {
        std::vector<size_t> missing;
        for (size_t i = 0; i < spans.size(); ++i) {
            if (spans[i].got < spans[i].length) missing.push_back(i);
        }
        if (missing.empty()) return true;
        const ListSpan& first = spans[missing.front()];
        const ListSpan& last = spans[missing.back()];
        if (m_listWhole || (m_listTotal >= 0 && last.offset + last.length > m_listTotal)) {
            end = ExchangeEnd::ReadFailed;
            reason = m_listUrl + ": list file cut short: bytes " + std::to_string(first.offset) + " to " +
                     std::to_string(last.offset + last.length - 1) + " are not in it";
            return false;
        }
        if (fruitless >= m_options.maxTries) {
            end = ExchangeEnd::ConnectionLost;
            reason = m_listUrl + ": " + std::to_string(missing.size()) +
                     " ranges of the list never came in " + std::to_string(m_options.maxTries) + " tries";
            return false;
        }
        // Several ranges a request, as the blocks' requests take them, where the server answers so.
        const size_t per = file || m_listOneRange ? 1 : std::max<size_t>(1, m_options.maxRangesPerRequest);
        int64_t gotBefore = 0;
        for (const ListSpan& span : spans) gotBefore += span.got;
        const bool oneRangeBefore = m_listOneRange;
        bool retry = false;
        Answer retryAnswer;
        for (size_t at = 0; at < missing.size();) {
            // A batch of requests at a time, answered before the next.
            for (int inFlight = 0; at < missing.size() && inFlight < kMaxInFlight; ++inFlight) {
                auto transfer = std::make_unique<Transfer>(Transfer::Kind::List, *this);
                if (NewEasy(m_listUrl, *transfer) == nullptr) {
                    end = ExchangeEnd::NoResources;
                    reason = "no transfer handle";
                    return false;
                }
                transfer->m_spans = &spans;
                transfer->m_rangeFirst = spans[missing[at]].offset;
                const size_t from = at;
                for (; at < missing.size() && at - from < per; ++at) {
                    const ListSpan& span = spans[missing[at]];
                    const std::string range =
                        std::to_string(span.offset) + "-" + std::to_string(span.offset + span.length - 1);
                    if (at > from && transfer->m_range.size() + 1 + range.size() > kMaxRangeHeaderBytes)
                        break;
                    if (at > from) transfer->m_range += ",";
                    transfer->m_range += range;
                }
                transfer->m_severalSpans = at - from > 1;
                curl_easy_setopt(transfer->m_easy, CURLOPT_RANGE, transfer->m_range.c_str());
                if (!m_listValidator.empty()) {
                    transfer->m_headers =
                        curl_slist_append(transfer->m_headers, ("If-Range: " + m_listValidator).c_str());
                    curl_easy_setopt(transfer->m_easy, CURLOPT_HTTPHEADER, transfer->m_headers);
                }
                curl_multi_add_handle(m_multi, transfer->m_easy);
                m_transfers.push_back(std::move(transfer));
            }
            while (!m_transfers.empty()) {
                if (Stopping()) {
                    end = ExchangeEnd::Stopped;
                    reason = "stopped";
                    return false;
                }
                Pump(Clock::now() + std::chrono::seconds(1));
            }
            for (auto& [done, code] : m_listDone) {
                ++m_stats.requests;
                const Answer answer = AnswerOf(done->m_easy);
                if (!done->m_abort.empty()) {
                    end = m_noMemory ? ExchangeEnd::NoResources : ExchangeEnd::ReadFailed;
                    reason = done->m_abort;
                    return false;
                }
                if (done->m_duplicateWhole || (code == CURLE_OK && (file || answer.status == 206))) continue;
                if (code == CURLE_OK && (answer.status == 416 || answer.status == 400) &&
                    done->m_severalSpans) {
                    m_listOneRange = true;  // several ranges refused: one each from now on
                    continue;
                }
                if (!Retryable(code, answer.status)) {
                    end = ExchangeEnd::CannotConnect;
                    reason =
                        m_listUrl + ": " +
                        (code != CURLE_OK ? std::string(done->m_error[0] != '\0' ? done->m_error
                                                                                 : curl_easy_strerror(code))
                                          : "HTTP " + std::to_string(answer.status));
                    return false;
                }
                retry = true;
                retryAnswer = answer;
            }
            m_listDone.clear();
        }
        int64_t gotAfter = 0;
        for (const ListSpan& span : spans) gotAfter += span.got;
        // Progress, or several ranges turned down (asked again one each at once), is no failed try.
        if ((gotAfter > gotBefore || m_listOneRange != oneRangeBefore) && !retry) continue;
        ++fruitless;
        if (retry) ++m_stats.retries;
        const auto until = Clock::now() + Backoff(fruitless, retryAnswer);
        while (Clock::now() < until) {
            if (Stopping()) {
                end = ExchangeEnd::Stopped;
                reason = "stopped";
                return false;
            }
            Pump(until);
        }
    }
}

bool WebRepair::FetchEntries(const std::vector<int64_t>& blocks, std::string& reason, ExchangeEnd& end) {
    std::vector<int64_t> unknown;
    for (int64_t block : blocks) {
        if (m_known[static_cast<size_t>(block)] == 0) unknown.push_back(block);
    }
    // In runs of neighbours, each one range; every entry at once where the
    // ranges (each with its part's headers) would cost more.
    const ListSection& section = m_header.sections[m_header.blockSection];
    const auto entries = static_cast<int64_t>(section.offset);
    const std::vector<BlockRun> runs = MergeRuns(unknown);
    constexpr int64_t kPartBytes = 100;
    if (static_cast<int64_t>(unknown.size()) * kListEntryBytes +
            static_cast<int64_t>(runs.size()) * kPartBytes >
        static_cast<int64_t>(section.length))
        return FetchAllEntries(reason, end);
    std::vector<ListSpan> spans(runs.size());
    for (size_t r = 0; r < runs.size(); ++r) {
        spans[r].offset = entries + kListEntryBytes * runs[r].first;
        spans[r].length = kListEntryBytes * (runs[r].last - runs[r].first + 1);
    }
    if (!FetchListSpans(spans, reason, end)) return false;
    for (size_t r = 0; r < runs.size(); ++r) {
        for (int64_t block = runs[r].first; block <= runs[r].last; ++block)
            TakeEntry(block, spans[r].bytes.data() + kListEntryBytes * (block - runs[r].first));
    }
    return true;
}

void WebRepair::TakeEntry(int64_t block, const uint8_t* entry) {
    BlockEntry& taken = m_list.blocks[static_cast<size_t>(block)];
    taken.crc = static_cast<uint32_t>(entry[0] | entry[1] << 8 | entry[2] << 16) | uint32_t{entry[3]} << 24;
    std::memcpy(taken.sha.data(), entry + 4, 32);
    m_known[static_cast<size_t>(block)] = 1;
}

bool WebRepair::FetchAllEntries(std::string& reason, ExchangeEnd& end) {
    if (m_allEntries) return true;
    const ListSection& section = m_header.sections[m_header.blockSection];
    std::vector<ListSpan> spans(1);
    spans[0].offset = static_cast<int64_t>(section.offset);
    spans[0].length = static_cast<int64_t>(section.length);
    if (!FetchListSpans(spans, reason, end)) return false;
    for (int64_t i = 0; i < m_header.blocks; ++i) TakeEntry(i, spans[0].bytes.data() + kListEntryBytes * i);
    m_allEntries = true;
    m_stats.everyEntry = true;
    return true;
}

std::optional<std::vector<int64_t>> WebRepair::FromSummary(std::string& reason, ExchangeEnd& end) {
    const int64_t blocks = m_header.blocks;
    const ListSection& symbols = m_header.sections[*m_header.symbolSection];
    const auto offset = static_cast<int64_t>(symbols.offset);
    const auto count = static_cast<int64_t>(symbols.length) / kListSymbolBytes;
    const std::vector<uint64_t> own = SketchItemsOf(m_ownHashes);
    SketchDecoder decoder(own);
    int64_t have = 0;
    std::vector<int64_t> counts;  // of the symbols received, for the estimate below
    const auto add = [&](const uint8_t* bytes, int64_t more) {
        std::vector<CodedSymbol> batch(static_cast<size_t>(more));
        for (int64_t i = 0; i < more; ++i) {
            batch[static_cast<size_t>(i)] = GetSymbol(bytes + kListSymbolBytes * i);
            counts.push_back(batch[static_cast<size_t>(i)].count);
        }
        decoder.Add(batch);
        have += more;
    };
    const auto headBytes = static_cast<int64_t>(m_listHead.size());
    if (headBytes > offset)
        add(m_listHead.data() + offset, std::min(count, (headBytes - offset) / kListSymbolBytes));
    // Symbols are read while they cost less than the block entries.
    const int64_t most = std::min(count, blocks * kListEntryBytes / kListSymbolBytes);
    bool estimated = false;
    while (!decoder.Decoded()) {
        int64_t more = std::max<int64_t>(3 * have, 64);
        if (!estimated && have > 1) {
            // How many items differ, from the first symbols: an item lands in
            // symbol i with chance p = 1 / (1 + i / 2), so the square of what
            // a symbol's count differs from the own one's is on average the
            // sum of p (1 - p) over those items. Damage beyond what the
            // symbols can decode goes straight to the entries.
            estimated = true;
            const std::vector<CodedSymbol> ownSymbols = EncodeSketch(own, 0, static_cast<uint64_t>(have));
            double squares = 0;
            double spread = 0;
            for (int64_t i = 1; i < have; ++i) {
                const double left = static_cast<double>(counts[static_cast<size_t>(i)] -
                                                        ownSymbols[static_cast<size_t>(i)].count);
                const double p = 1.0 / (1.0 + static_cast<double>(i) / 2.0);
                squares += left * left;
                spread += p * (1.0 - p);
            }
            // About 1.35 to 1.72 symbols decode an item: 2 leaves room.
            const double wanted = 2.0 * squares / spread;
            if (wanted > static_cast<double>(most)) return std::nullopt;
            more = std::max(have, static_cast<int64_t>(wanted) - have);
        }
        more = std::min(more, most - have);
        if (more <= 0) return std::nullopt;
        std::vector<ListSpan> spans(1);
        spans[0].offset = offset + have * kListSymbolBytes;
        spans[0].length = more * kListSymbolBytes;
        if (!FetchListSpans(spans, reason, end)) return std::nullopt;
        add(spans[0].bytes.data(), more);
    }
    std::vector<int64_t> found;
    for (const std::vector<uint64_t>* items : {&decoder.TheirsOnly(), &decoder.OursOnly()}) {
        for (uint64_t item : *items) {
            const int64_t block = SketchBlockOf(item);
            // An index past the blocks: the summary is not of this list's blocks.
            if (block >= blocks) return std::nullopt;
            found.push_back(block);
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.empty()) {
        if (OwnRoot() == m_root) return found;
        return std::nullopt;  // the summary missed a difference the root shows
    }
    if (!FetchEntries(found, reason, end)) return std::nullopt;
    // What the summary gave must be what the entries say.
    for (uint64_t item : decoder.TheirsOnly()) {
        const auto block = static_cast<size_t>(SketchBlockOf(item));
        if (SketchHashPrefix(m_list.blocks[block].sha) != static_cast<uint32_t>(item)) return std::nullopt;
    }
    for (int64_t block : found) {
        if (m_list.blocks[static_cast<size_t>(block)].sha == m_ownHashes[static_cast<size_t>(block)])
            return std::nullopt;
    }
    return found;
}

bool WebRepair::Compare(std::string& reason, ExchangeEnd& end) {
    if (m_header.rootSection) {
        std::vector<ListSpan> spans(1);
        spans[0].offset = static_cast<int64_t>(m_header.sections[*m_header.rootSection].offset);
        spans[0].length = kListRootBytes;
        if (!FetchListSpans(spans, reason, end)) return false;
        std::memcpy(m_root.data(), spans[0].bytes.data(), kListRootBytes);
    }
    if (m_header.symbolSection && m_header.blocks > 0) {
        const std::optional<std::vector<int64_t>> found = FromSummary(reason, end);
        if (!reason.empty()) return false;
        if (found) {
            for (int64_t block : *found) Want(block);
            // Blocks wanted before (past a short read) need their entries too.
            std::vector<int64_t> wanted;
            for (int64_t i = 0; i < m_header.blocks; ++i) {
                if (m_state[static_cast<size_t>(i)] == kWanted) wanted.push_back(i);
            }
            return FetchEntries(wanted, reason, end);
        }
    }
    // Every entry against the own blocks' hashes: a CRC-32 can agree where the bytes differ.
    if (!FetchAllEntries(reason, end)) return false;
    for (int64_t i = 0; i < m_header.blocks; ++i) {
        if (m_list.blocks[static_cast<size_t>(i)].sha != m_ownHashes[static_cast<size_t>(i)]) Want(i);
    }
    return true;
}

bool WebRepair::Fetch(std::string& reason, ExchangeEnd& end) {
    for (;;) {
        Dispatch();
        if (m_failed) break;
        if (m_transfers.empty() && m_pending.empty()) break;
        if (Stopping()) {
            end = ExchangeEnd::Stopped;
            reason = "stopped";
            return false;
        }
        auto deadline = Clock::now() + std::chrono::seconds(1);
        for (const Pending& pending : m_pending)
            deadline = std::min(deadline, std::max(pending.notBefore, Clock::now()));
        Pump(deadline);
        m_report.Progress(m_written, static_cast<int64_t>(m_writtenBytes));
    }
    m_report.Flush();
    if (m_failed) {
        end = m_failEnd;
        reason = m_failReason;
        return false;
    }
    return true;
}

bool WebRepair::HashCheck(std::vector<int64_t>& found, std::string& reason, ExchangeEnd& end) {
    found.clear();
    // The copy read again, its blocks' hashes as they now stand.
    ListFile copy;
    std::string why;
    // Within the closing phase, whose figures stay those of the transfer.
    const bool read = ComputeList(m_fd.Get(), m_size, static_cast<int32_t>(m_blockBytes), m_options.threads,
                                  StopFlag(), copy, why);
    if (!read) {
        end = Stopping() ? ExchangeEnd::Stopped : ExchangeEnd::ReadFailed;
        reason = Stopping() ? std::string("stopped") : m_options.path + ": " + why;
        return false;
    }
    for (size_t i = 0; i < copy.blocks.size() && i < m_ownHashes.size(); ++i)
        m_ownHashes[i] = copy.blocks[i].sha;
    if (OwnRoot() == GoodRoot()) return true;
    if (!FetchAllEntries(reason, end)) return false;
    for (size_t i = 0; i < m_ownHashes.size(); ++i) {
        if (m_ownHashes[i] != m_list.blocks[i].sha) found.push_back(static_cast<int64_t>(i));
    }
    if (found.empty()) return Mismatch(reason, end);
    return true;
}

bool WebRepair::Mismatch(std::string& reason, ExchangeEnd& end) const {
    end = ExchangeEnd::RootMismatch;
    reason = "every block of " + m_options.path + " matches its SHA-256 in " + m_listUrl +
             ", but the root does not: the list does not hold together";
    return false;
}

Sha256 WebRepair::GoodRoot() const {
    return m_header.rootSection ? m_root : RootOf(m_list);
}

ExchangeResult WebRepair::Run() {
    m_report.Phase(ExchangePhase::Opening);
    struct stat info {};
    m_fd = UniqueFd(OpenRegularFd(m_options.path, m_options.dryRun ? O_RDONLY : O_RDWR, info));
    if (!m_fd.Valid()) return Finish(ExchangeEnd::CannotOpen, FailureReason());
    m_size = info.st_size;
    m_result.fileSize = m_size;
    m_report.Event(ExchangeEventKind::FileOpened, m_size);

    InitCurl();
    if (ParsedUrl url(m_options.url); !url.Valid())
        return Finish(ExchangeEnd::CannotConnect, m_options.url + ": " + url.Error());
    m_listUrl = m_options.listUrl.empty() ? ListUrlBeside(m_options.url) : m_options.listUrl;
    if (ParsedUrl list(m_listUrl); !list.Valid())
        return Finish(ExchangeEnd::CannotConnect, m_listUrl + ": " + list.Error());
    m_multi = curl_multi_init();
    if (m_multi == nullptr) return Finish(ExchangeEnd::NoResources, "no transfer handle");
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(std::max(1, m_options.maxConnections)));
    // A stop ends the multi's wait at once (any thread may request it).
    if (m_options.stop != nullptr)
        m_options.stop->WatchWake(this, [multi = m_multi] { curl_multi_wakeup(multi); });

    m_report.Phase(ExchangePhase::Connecting);
    m_report.Event(ExchangeEventKind::Connecting, UrlPort(m_listUrl), UrlHost(m_listUrl));
    std::string reason;
    ExchangeEnd end = ExchangeEnd::Completed;
    if (!FetchListHead(reason, end)) return Finish(end, reason);
    m_report.Event(ExchangeEventKind::Connected, 0, m_listUrl);
    m_report.Phase(ExchangePhase::Handshake);
    {
        std::string error;
        std::optional<ListHeader> header = ReadListHeader(m_listHead.data(), m_listHead.size(), error);
        if (!header) return Finish(ExchangeEnd::ReadFailed, m_listUrl + ": " + error);
        m_header = std::move(*header);
    }
    m_blockBytes = m_header.blockBytes;
    m_list.fileSize = m_header.fileSize;
    m_list.blockBytes = m_header.blockBytes;
    m_result.blockSizeKB = static_cast<int32_t>((m_blockBytes + 1023) / 1024);
    if (m_list.fileSize != m_size) {
        m_result.peerFileSize = m_list.fileSize;
        return Finish(ExchangeEnd::SizeStop, m_listUrl + " lists a file of " +
                                                 std::to_string(m_list.fileSize) + " bytes; " +
                                                 m_options.path + " has " + std::to_string(m_size));
    }
    const int64_t blocks = m_header.blocks;
    m_list.blocks.assign(static_cast<size_t>(blocks), {});
    m_known.assign(static_cast<size_t>(blocks), 0);
    m_result.blockCount = blocks;
    m_report.Event(ExchangeEventKind::SizesAgreed, blocks, {}, m_result.blockSizeKB);

    m_report.Phase(ExchangePhase::Checksums, blocks, m_size);
    auto progress = [&](int64_t bytes) { m_report.Progress(std::min(bytes / m_blockBytes, blocks), bytes); };
    PassResult read;
    if (m_earlyPass == nullptr || m_earlyBlockBytes != m_blockBytes)
        m_earlyPass = std::make_unique<CrcPass>(m_fd.Get(), 0, m_size, m_blockBytes, PassOptionsOf());
    read = m_earlyPass->Wait(progress);
    m_ownHashes = std::move(m_earlyPass->StrongHashes());
    m_earlyPass.reset();
    if (read.stopped) return Finish(ExchangeEnd::Stopped, "stopped");
    // A pass that could not run found nothing: its list is no copy's.
    if (read.failed) return Finish(ExchangeEnd::NoResources, read.failure);
    // The pass counts an empty last block that the list does not hold.
    m_ownHashes.resize(static_cast<size_t>(blocks));
    m_report.Progress(blocks, read.bytesRead);
    if (!read.complete) m_report.Event(ExchangeEventKind::ShortFile, read.bytesRead);
    m_report.Event(ExchangeEventKind::ChecksumsDone);

    m_state.assign(static_cast<size_t>(blocks), kSame);
    for (int64_t i = 0; i < blocks; ++i) {
        // Blocks past a short read are fetched as well: their hashes are not the file's.
        if (i * m_blockBytes + std::min(m_blockBytes, m_size - i * m_blockBytes) > read.bytesRead) Want(i);
    }
    if (!Compare(reason, end)) return Finish(end, reason);
    // Nothing differs, by the summary or by every entry: the root says the same, or the list does not hold
    // together.
    if (m_differing == 0 && OwnRoot() != GoodRoot()) {
        Mismatch(reason, end);
        return Finish(end, reason);
    }
    m_result.summaryBytes = static_cast<int64_t>(m_stats.listBytes);
    m_result.rootVerified = m_differing == 0;
    for (int64_t i = 0; i < blocks && m_result.firstDiffering.size() < kFirstDifferingKept; ++i) {
        if (m_state[static_cast<size_t>(i)] == kWanted) m_result.firstDiffering.push_back(i);
    }
    m_result.differing = static_cast<int32_t>(m_differing);
    m_report.Event(ExchangeEventKind::Counted, m_differing);
    if (m_options.dryRun || m_differing == 0) {
        m_report.Phase(ExchangePhase::Closing);
        return Finish(ExchangeEnd::Completed, {});
    }

    std::vector<int64_t> wanted;
    for (int64_t i = 0; i < blocks; ++i) {
        if (m_state[static_cast<size_t>(i)] == kWanted) wanted.push_back(i);
    }
    Requeue(wanted, 0, {});
    // The blocks, then the whole copy's root against the list's; blocks whose
    // SHA-256 still differs are fetched once more.
    for (int round = 0;; ++round) {
        m_report.Phase(ExchangePhase::Transfer, m_differing, m_differingBytes);
        m_report.Progress(m_written, static_cast<int64_t>(m_writtenBytes));
        const bool fetched = Fetch(reason, end);
        m_report.Phase(ExchangePhase::Closing);
        // What was written whole and checked stays, whatever ended the rest.
        if (m_written > 0 && fsync(m_fd.Get()) != 0 && fetched) {
            return Finish(ExchangeEnd::WriteFailed, "sync " + m_options.path + ": " + std::strerror(errno));
        }
        if (!fetched) return Finish(end, reason);
        if (m_stats.refusedBlocks > 0) {
            std::string text = m_refusedReason;
            if (m_stats.refusedBlocks > 1)
                text += " (and " + std::to_string(m_stats.refusedBlocks - 1) + " more)";
            return Finish(ExchangeEnd::BlockMismatch, text);
        }
        std::vector<int64_t> found;
        if (!HashCheck(found, reason, end)) return Finish(end, reason);
        if (found.empty()) break;
        if (round + 1 >= kHashRounds) {
            return Finish(ExchangeEnd::RootMismatch, m_options.path + " still differs from " + m_listUrl +
                                                         " in " + std::to_string(found.size()) +
                                                         " blocks after they were fetched again");
        }
        for (int64_t block : found) Want(block);
        m_stats.rehashed += static_cast<int>(found.size());
        m_result.differing = static_cast<int32_t>(m_differing);
        Requeue(found, 0, {});
    }
    m_result.summaryBytes = static_cast<int64_t>(m_stats.listBytes);
    m_result.rootVerified = true;
    if (close(m_fd.Release()) != 0) {
        return Finish(ExchangeEnd::WriteFailed, "close " + m_options.path + ": " + std::strerror(errno));
    }
    return Finish(ExchangeEnd::Completed, {});
}

}  // namespace

bool IsWebSourceUrl(const std::string& text) {
    // Eight characters are enough for the longest of the three beginnings, and the scheme may be
    // in either case.
    const std::string lower = AsciiLower(text.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 ||
           lower.rfind("file://", 0) == 0;
}

std::string UrlHost(const std::string& url) {
    if (IsFileUrl(url)) return url;
    const ParsedUrl parsed(url);
    std::string host = parsed.Part(CURLUPART_HOST);
    if (host.empty()) return url;
    // An IPv6 address without its brackets: the front ends write host and port together.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

int UrlPort(const std::string& url) {
    if (IsFileUrl(url)) return 0;
    const ParsedUrl parsed(url);
    const std::string port = parsed.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const int number = std::atoi(port.c_str());
    if (number > 0 && number < 65536) return number;
    return AsciiLower(url.substr(0, 6)) == "https:" ? 443 : 80;
}

std::string ListUrlBeside(const std::string& url) {
    ParsedUrl parsed(url);
    const std::string path = parsed.Part(CURLUPART_PATH);
    if (!parsed.Valid() || !parsed.Set(CURLUPART_PATH, path + ".mendle")) return {};
    return parsed.Part(CURLUPART_URL);
}

ExchangeResult RunWebRepair(const WebRepairOptions& options, ExchangeObserver& observer,
                            WebRepairStats* stats) {
    WebRepairStats local;
    try {
        WebRepair repair(options, observer, stats != nullptr ? *stats : local);
        return repair.Run();
    } catch (const std::bad_alloc&) {
        // The blocks written so far were whole and checked; their count went with the repair.
        ExchangeResult result;
        result.end = ExchangeEnd::NoResources;
        result.reason = "no memory for the repair of " + options.path;
        return result;
    }
}

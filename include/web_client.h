#pragma once
// A client's repair from a web server, CDN or object store: the list file
// published beside the good copy, the own CRC-32 pass, and range requests for
// the differing blocks only, through libcurl's multi interface (http, https
// with HTTP/2 where offered, file; proxies from the environment, redirects).
// Every fetched block is checked against the list's SHA-256 before it is
// written in place, so a mirror or cache can withhold blocks but never damage
// the copy; at the end the whole copy's SHA-256 is compared with the list's,
// and blocks whose SHA-256 differs (a CRC-32 can agree by chance or by design)
// are fetched too: a completed repair leaves the copy identical.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "engine.h"

struct WebRepairOptions {
    std::string path;     // the damaged copy, opened for update
    std::string url;      // the good copy
    std::string listUrl;  // empty: beside url (its path + ".mendle", the query kept)
    std::string caFile;   // https: verify against these certificates instead of the system's
    int threads = 0;      // the own pass's threads; 0: one per core
    bool dryRun = false;  // compare and count, fetch and write nothing
    std::chrono::milliseconds connectTimeout{10000};
    // A transfer that receives nothing for this long (whole seconds, at least
    // one) is dropped (and retried).
    std::chrono::milliseconds silenceTimeout{30000};
    int maxTries = 5;  // tries in all per range, on 5xx, 429 and dropped connections
    std::chrono::milliseconds firstBackoff{200};
    int maxConnections = 4;            // to one host without HTTP/2
    size_t maxRangesPerRequest = 200;  // fewer when the server takes fewer
    StopSignal* stop = nullptr;
    // Tests: called once the first answer of the good copy arrived.
    std::function<void()> afterFirstAnswer;
};

// What the transfers did, beside the exchange's result.
struct WebRepairStats {
    int requests = 0;            // requests answered, the list's included (retries too)
    int retries = 0;             // requests made again after a 5xx, 429 or a drop
    int multiRangeAnswers = 0;   // answers of several ranges (multipart/byteranges)
    bool multiRange = false;     // the server answered several ranges in one
    bool wholeObject = false;    // the server ignored the ranges: read through, wanted blocks kept
    int rehashed = 0;            // blocks fetched again since the copy's SHA-256 was not the list's
    int refusedBlocks = 0;       // blocks whose bytes did not match the list
    uint64_t bytesReceived = 0;  // body bytes of every answer (the list's too)
    uint64_t listBytes = 0;      // of the list, in all its ranges
    bool everyEntry = false;     // every block entry was read: no summary, or it did not say it all
    std::string validator;       // the good copy's ETag or Last-Modified
    bool http2 = false;
};

// An http, https or file URL: the window's Address edit and --from take one.
bool IsWebSourceUrl(const std::string& text);
// The host a URL names (without user, password, port or an IPv6 address's
// brackets); a file URL whole.
std::string UrlHost(const std::string& url);
// The list published beside a URL: its path with ".mendle" added, its query
// kept; empty when the URL does not read.
std::string ListUrlBeside(const std::string& url);
// The URL's port, or its scheme's (80, 443; 0 for a file URL).
int UrlPort(const std::string& url);

ExchangeResult RunWebRepair(const WebRepairOptions& options, ExchangeObserver& observer,
                            WebRepairStats* stats = nullptr);

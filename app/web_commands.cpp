/*
 * Publishes a list file from the terminal and prints the figures of a web repair. Publish turns
 * the command line into PublishOptions, runs RunPublish on the calling thread and maps its result
 * to one line of output and an exit status. A signal reaches the running work through a stop flag
 * that both share. PrintWebRepairStats takes no part in that: it only words the result and stats
 * it is handed.
 */
#include "web_commands.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "command_results.h"
#include "engine.h"
#include "publish.h"
#include "signal_watch.h"
#include "terminal_output.h"
#include "web_client.h"

namespace {

int Publish(const CommandLine& commandLine, const std::string& program) {
    // Declared before signals so that it outlives it: the handler holds a reference to this flag,
    // and locals are destroyed in reverse order.
    std::atomic<bool> stop{false};
    SignalWatch signals([&stop] { stop = true; });
    PublishOptions options;
    options.path = commandLine.file;
    if (commandLine.output) options.output = *commandLine.output;
    // Options the user did not give keep the defaults of PublishOptions.
    if (commandLine.blockSize) options.blockSizeKB = std::atoi(commandLine.blockSize->c_str());
    options.threads = commandLine.threads;
    options.wholeFileSha = commandLine.wholeSha256;
    if (!commandLine.noCache) options.digestCacheFolder = DefaultDigestCacheFolder();
    options.stop = &stop;
    ExchangeObserver quiet;
    const PublishResult result = RunPublish(options, quiet);
    if (result.end != ExchangeEnd::Completed) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), result.reason.c_str());
        // The reason is printed in every case, but an interrupt decides the exit status before a
        // refused output or the end itself is looked at.
        if (signals.Interrupted()) return kExitInterrupted;
        return result.outputRefused ? kExitBadArgument : ExitStatusOf(result.end);
    }
    // Stays empty when no whole-file hash was made, so the line below simply closes up after the
    // root.
    const std::string fileSha = result.hasFileSha ? ", SHA-256 " + HexOf(result.fileSha) : "";
    std::printf("%s: %s: %lld blocks of %d KB, %lld bytes, root %s%s (%lld bytes, %.2f s)\n", program.c_str(),
                result.output.c_str(), static_cast<long long>(result.blocks), options.blockSizeKB,
                static_cast<long long>(result.fileSize), HexOf(result.root).c_str(), fileSha.c_str(),
                static_cast<long long>(result.listBytes), result.seconds);
    return kExitOk;
}

}  // namespace

bool IsWebCommand(const CommandLine& commandLine) {
    return commandLine.command == HeadlessCommand::Publish;
}

void PrintWebRepairStats(const ExchangeResult& result, const WebRepairStats& stats, const std::string& url,
                         bool quiet) {
    const char* program = TerminalProgramName().c_str();
    // Figures only once blocks were counted: before that the reason alone says what happened.
    const bool counted = result.end == ExchangeEnd::Completed || result.differing > 0;
    if (!quiet && stats.wholeObject) {
        std::printf(
            "%s: %s ignores ranges: the whole file was read through and only the differing blocks kept\n",
            program, url.c_str());
    }
    if (!quiet && stats.rehashed > 0) {
        std::printf("%s: %d %s whose CRC-32 agreed but whose SHA-256 did not fetched as well\n", program,
                    stats.rehashed, stats.rehashed == 1 ? "block" : "blocks");
    }
    // A completed repair with nothing to mend still prints its line, with "0 of 0 blocks written".
    if (!quiet && counted) {
        std::printf(
            "%s: %d of %d blocks written (%llu bytes) in %d requests%s, %llu bytes received, %.2f s\n",
            program, result.blocksMoved, result.differing, static_cast<unsigned long long>(result.bytesMoved),
            stats.requests, stats.multiRange ? " (several ranges each)" : "",
            static_cast<unsigned long long>(stats.bytesReceived), result.seconds);
    }
    // Standard output may be buffered while standard error is not, so flushing here keeps the
    // reason below after the figures when both go to one place.
    std::fflush(stdout);
    // The form's box names only the copy's size; the list's is in the reason.
    if (result.end == ExchangeEnd::SizeStop) std::fprintf(stderr, "%s: %s\n", program, result.reason.c_str());
}

// Does not look at the command itself: the caller must have asked IsWebCommand first, or any
// command line would be published.
int RunWebCommand(const CommandLine& commandLine, const std::string& program) {
    return Publish(commandLine, program);
}

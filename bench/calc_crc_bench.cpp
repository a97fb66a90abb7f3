// "Calc CRC-32" over a 1 GiB file in page cache, pushed through the real
// handler with its progress bar, against the bare pass (every core) reading the
// same file in the same run.
//
//   calc_crc_bench       (temp file in $MENDLE_BENCH_DIR, else /tmp)

#include <QApplication>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "event_loop.h"
#include "file_texts.h"
#include "gui_bridge.h"
#include "mendle_dlg.h"
#include "engine.h"
#include "resource_ids.h"

namespace {

// Writes a pseudo-random file, then posts one task that times both passes over it in five rounds
// and prints the best of each with their ratio. The task is posted before DoModal and closes the
// dialog through EndDialog, after which main shuts the bridge down and deletes the file. The exit
// status follows the checksum comparison alone: a missed speed goal is printed but still returns
// 0.
constexpr size_t kFileBytes = size_t{1} << 30;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool MakeFile(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::vector<uint8_t> chunk(size_t{1} << 20);
    // The xorshift state must start non-zero, since zero would stay zero and fill the file with
    // zeros. It carries over from chunk to chunk, so the chunks differ, while the fixed start
    // gives every run the same bytes.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < kFileBytes; done += chunk.size()) {
        for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(chunk.data() + i, &x, 8);
        }
        // A short write counts as a failure, because the loop advances by whole chunks: 1024 of 1
        // MiB make up the file.
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            close(fd);
            return false;
        }
    }
    return close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin when the QApplication is constructed, so this has to come
    // first; with it no display is needed.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    gui_bridge::Attach();
    const char* dir = std::getenv("MENDLE_BENCH_DIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/mendle_calc_crc_bench.bin";
    if (!MakeFile(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    int status = 0;
    // The task captures main's locals by reference, so path and status must outlive it; both stay
    // in scope until after DoModal returns.
    PostTask([&] {
        double bestKernel = 1e9;
        double bestHandler = 1e9;
        bool same = true;
        g_mainDlg.SetDlgItemText(IDC_FILE_PATH, path);
        for (int round = 0; round < 5; ++round) {
            const int fd = open(path.c_str(), O_RDONLY);
            uint32_t kernelCrc = 0;
            auto t0 = std::chrono::steady_clock::now();
            RangeCrc(fd, 0, static_cast<int64_t>(kFileBytes), kernelCrc, {});
            bestKernel = std::min(bestKernel, Seconds(t0));
            close(fd);

            t0 = std::chrono::steady_clock::now();
            g_mainDlg.ClickDlgItem(IDC_CALC_CRC);
            bestHandler = std::min(bestHandler, Seconds(t0));
            // Reads the handler's text straight after the click, so the result must be in place
            // when ClickDlgItem returns. One mismatch keeps same false for the remaining rounds.
            same = same && g_mainDlg.m_strCrc == FormatCrcText(kernelCrc);
        }
        double ratio = bestHandler / bestKernel;
        std::printf("Calc CRC-32 over %zu MiB in page cache (best of 5)\n", kFileBytes >> 20);
        // Rates are decimal while the size above is binary: 1024 MiB in 0.100 s prints as 10.74
        // GB/s.
        std::printf("  bare pass              %8.3f s  %6.2f GB/s\n", bestKernel,
                    kFileBytes / bestKernel / 1e9);
        std::printf("  handler with the bar   %8.3f s  %6.2f GB/s\n", bestHandler,
                    kFileBytes / bestHandler / 1e9);
        std::printf("  handler / kernel       %8.2f   goal <= 1.30  %s\n", ratio,
                    ratio <= 1.3 ? "met" : "MISSED");
        std::printf("  checksums agree: %s\n", same ? "yes" : "NO");
        status = same ? 0 : 1;
        g_mainDlg.EndDialog(IDOK);
    });
    g_mainDlg.DoModal();
    gui_bridge::Shutdown();
    std::remove(path.c_str());
    return status;
}

#pragma once
// For a forked child: its address space capped at what it maps now and
// extraBytes more, so that what a test asks beyond that fails to allocate.

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

inline bool CapAddressSpaceAtNowPlus(size_t extraBytes) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    if (pages <= 0) return false;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extraBytes;
    const rlimit rl{limit, limit};
    return setrlimit(RLIMIT_AS, &rl) == 0;
}

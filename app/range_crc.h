#pragma once
// The checksum of the bytes [start, end) of a file with the progress meter's
// ticks, for "Calc CRC-32".

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "progress_meter.h"

struct RangeCrcResult {
    uint32_t crc = 0;     // checksum of the bytes that were read
    bool atEnd = false;   // every byte of the range was read
    std::string failure;  // the pass could not run (a thread or buffer not had): why
};

// The checksum of [start, end) of fd, read by the pass engine with every core.
// The meter gets Begin(L, L), then afterBegin(), then a tick at each byte count
// where a per-byte tick would step it, as the bytes are done, on the calling
// thread; onStep() follows each tick that stepped the bar. A set stop ends the
// reading (atEnd false, crc of no use); so does a pass that cannot run, with
// its failure.
RangeCrcResult CrcOfFileRangeWithProgress(int fd, int64_t start, int64_t end, ProgressMeter& meter,
                                          const std::function<void()>& afterBegin,
                                          const std::function<void()>& onStep,
                                          const std::atomic<bool>* stop = nullptr);

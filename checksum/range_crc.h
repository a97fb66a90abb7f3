#pragma once
// Checksum of the bytes [start, end) of a stream. Every call repositions the
// stream itself (rewind, then seek to start) and reads full pieces of
// kCrcReadBytes while more than a piece remains, then one read of the rest.
// A read that yields nothing before end stops the reading.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "progress_meter.h"
#include "range_stream.h"

constexpr int32_t kCrcReadBytes = 102400;

struct RangeCrcResult {
    uint32_t crc = 0;     // checksum of the bytes that were read
    bool atEnd = false;   // the stream stood at end afterwards
    std::string failure;  // the pass could not run (a thread or buffer not had): why
};

RangeCrcResult CrcOfStreamRange(RangeStream& stream, int64_t start, int64_t end);

// As CrcOfStreamRange, counting bytes for the meter: Begin(L, L) right after the
// seek, then afterBegin(); the meter is ticked with the byte count after exactly
// the bytes where the per-byte rule would step it, and onStep() follows each tick
// that stepped the bar.
RangeCrcResult CrcOfStreamRangeWithProgress(RangeStream& stream, int64_t start, int64_t end,
                                            ProgressMeter& meter, const std::function<void()>& afterBegin,
                                            const std::function<void()>& onStep);

// The same checksum and the same meter ticks over [start, end) of fd, read by
// the pass engine with every core: the ticks follow as the bytes are done, on
// the calling thread. A set stop ends the reading (atEnd false, crc of no use);
// so does a pass that cannot run, with its failure.
RangeCrcResult CrcOfFileRangeWithProgress(int fd, int64_t start, int64_t end, ProgressMeter& meter,
                                          const std::function<void()>& afterBegin,
                                          const std::function<void()>& onStep,
                                          const std::atomic<bool>* stop = nullptr);

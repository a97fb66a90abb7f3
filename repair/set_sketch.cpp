/*
 * Turns a set of 64-bit items into a stream of coded symbols and recovers, by comparing two such
 * streams, the items that one side holds and the other lacks. The symbols an item lands in follow
 * from the item alone, so a shared item falls in the same places on both sides and cancels on
 * subtraction. The decoder subtracts its own symbols from the received ones, takes out what it has
 * already found, then peels. Symbols must be made and added in ascending order without gaps,
 * because a queued item's position moves only forward.
 */
#include "set_sketch.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// SplitMix64's finaliser: every bit of the input moves about half of the output.
constexpr uint64_t Mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Only the low 32 bits of a check travel.
constexpr bool CheckHolds(uint64_t difference) {
    // The sender's upper 32 bits are missing from a received check, so a full comparison would
    // fail even for a matching item.
    return static_cast<uint32_t>(difference) == 0;
}

uint64_t Little(const uint8_t* in, int bytes) {
    uint64_t value = 0;
    for (int at = bytes - 1; at >= 0; --at) value = value << 8 | in[at];
    return value;
}

void PutLittle(uint64_t value, uint8_t* out, int bytes) {
    for (int at = 0; at < bytes; ++at, value >>= 8) out[at] = static_cast<uint8_t>(value);
}

void Apply(CodedSymbol& symbol, uint64_t item, uint64_t check, int64_t countChange) {
    symbol.sum ^= item;
    symbol.check ^= check;
    symbol.count += countChange;
}

}  // namespace

uint32_t SketchHashPrefix(const StrongHash& hash) {
    // The first byte is the most significant: 01 02 03 04 gives 0x01020304.
    return uint32_t{hash[0]} << 24 | uint32_t{hash[1]} << 16 | uint32_t{hash[2]} << 8 | hash[3];
}

std::vector<uint64_t> SketchItemsOf(std::span<const StrongHash> blockHashes) {
    std::vector<uint64_t> items(blockHashes.size());
    for (size_t index = 0; index < blockHashes.size(); ++index) {
        items[index] = SketchItemOf(static_cast<uint32_t>(index), SketchHashPrefix(blockHashes[index]));
    }
    return items;
}

void PutSymbol(const CodedSymbol& symbol, uint8_t* out) {
    PutLittle(symbol.sum, out, 8);
    PutLittle(symbol.check, out + 8, 4);
    // A negative count travels as 32-bit two's complement; GetSymbol casts back through int32_t,
    // so -1 returns as -1.
    PutLittle(static_cast<uint32_t>(static_cast<int32_t>(symbol.count)), out + 12, 4);
}

CodedSymbol GetSymbol(const uint8_t* in) {
    return {Little(in, 8), Little(in + 8, 4),
            static_cast<int32_t>(static_cast<uint32_t>(Little(in + 12, 4)))};
}

uint64_t SketchCheck(uint64_t item) {
    // The constant makes Mix's input differ from the one that seeds the item's mapping.
    return Mix(item ^ 0x6d656e646c65ULL);
}

// Odd, so that the multiplicative sequence never falls to zero.
SketchMapping::SketchMapping(uint64_t item) : m_random(Mix(item) | 1) {}

void SketchMapping::Next() {
    if (m_index == kNever) return;
    m_random *= 0xda942042e4dd58b5ULL;
    // A gap whose chance of passing symbol i makes an item land there with
    // chance 1 / (1 + i / 2): dense at the start, sparse further on.
    const double scale = 4294967296.0 / std::sqrt(static_cast<double>(m_random) + 1.0) - 1.0;
    // At index 0 with m_random near 2^62, scale is about 1 and the gap is ceil(1.5) = 2.
    const double gap = std::ceil((static_cast<double>(m_index) + 1.5) * scale);
    // Ends the walk before the cast or the addition could overflow; the negated test catches NaN
    // too.
    if (!(gap < 0x1p62) || m_index > kNever - static_cast<uint64_t>(gap) - 1) {
        m_index = kNever;
        return;
    }
    // A zero gap still advances by one, or the item would hit the same symbol twice and cancel
    // itself.
    m_index += gap < 1 ? 1 : static_cast<uint64_t>(gap);
}

void SketchItems::Insert(uint64_t item, int64_t countChange, uint64_t from) {
    Entry entry{item, SketchCheck(item), countChange, SketchMapping(item)};
    while (entry.mapping.Index() < from) entry.mapping.Next();
    m_items.push_back(entry);
    m_heap.push_back(static_cast<uint32_t>(m_items.size() - 1));
    std::push_heap(m_heap.begin(), m_heap.end(), [this](uint32_t a, uint32_t b) { return Later(a, b); });
}

void SketchItems::Carry(std::vector<CodedSymbol>& symbols, uint64_t first, uint64_t offset) {
    const auto later = [this](uint32_t a, uint32_t b) { return Later(a, b); };
    // symbols[offset] stands for symbol number first. With first 100, offset 0 and ten symbols,
    // end is 110 and index 103 goes to slot 3.
    const uint64_t end = first + (symbols.size() - offset);
    while (!m_heap.empty() && m_items[m_heap.front()].mapping.Index() < end) {
        std::pop_heap(m_heap.begin(), m_heap.end(), later);
        // The entry's index is its heap key, so it changes only while the entry is popped out of
        // the heap.
        Entry& entry = m_items[m_heap.back()];
        Apply(symbols[entry.mapping.Index() - first + offset], entry.item, entry.check, entry.countChange);
        entry.mapping.Next();
        std::push_heap(m_heap.begin(), m_heap.end(), later);
    }
}

std::vector<CodedSymbol> EncodeSketch(std::span<const uint64_t> items, uint64_t begin, uint64_t end) {
    std::vector<CodedSymbol> symbols(end > begin ? end - begin : 0);
    for (uint64_t item : items) {
        const uint64_t check = SketchCheck(item);
        for (SketchMapping mapping(item); mapping.Index() < end; mapping.Next()) {
            if (mapping.Index() >= begin) Apply(symbols[mapping.Index() - begin], item, check, 1);
        }
    }
    return symbols;
}

SketchEncoder::SketchEncoder(std::span<const uint64_t> items) {
    for (uint64_t item : items) m_items.Insert(item, 1);
}

std::vector<CodedSymbol> SketchEncoder::Next(uint64_t count) {
    std::vector<CodedSymbol> symbols(count);
    m_items.Carry(symbols, m_end);
    m_end += count;
    return symbols;
}

SketchDecoder::SketchDecoder(std::span<const uint64_t> ownItems) : m_own(ownItems) {}

void SketchDecoder::Add(std::span<const CodedSymbol> theirs) {
    const uint64_t from = m_residual.size();
    m_residual.insert(m_residual.end(), theirs.begin(), theirs.end());
    // Each item is walked from its first symbol, so the cost grows with the end of the range, not
    // just its width.
    const std::vector<CodedSymbol> own = EncodeSketch(m_own, from, m_residual.size());
    for (size_t at = 0; at < own.size(); ++at) {
        CodedSymbol& symbol = m_residual[from + at];
        symbol.sum ^= own[at].sum;
        symbol.check ^= own[at].check;
        symbol.count -= own[at].count;
    }
    // Items found earlier must leave the new symbols before peeling, or they would hide others or
    // be found again.
    m_found.Carry(m_residual, from, from);
    Peel(from);
}

bool SketchDecoder::Pure(uint64_t index) const {
    const CodedSymbol& symbol = m_residual[index];
    // A count of 1 is not proof: two of their items and one of ours also give 1, so the check must
    // match the sum.
    if ((symbol.count != 1 && symbol.count != -1) || !CheckHolds(SketchCheck(symbol.sum) ^ symbol.check)) {
        return false;
    }
    // The item alone must also be one that lands here, or the symbol holds several.
    SketchMapping mapping(symbol.sum);
    while (mapping.Index() < index) mapping.Next();
    return mapping.Index() == index;
}

void SketchDecoder::Peel(uint64_t from) {
    std::vector<uint64_t> pending;
    for (uint64_t index = from; index < m_residual.size(); ++index) {
        if (Pure(index)) pending.push_back(index);
    }
    // A symbol that a removal made pure may lie before from.
    while (!pending.empty()) {
        const uint64_t index = pending.back();
        pending.pop_back();
        // An index can be queued more than once, and an earlier removal may have emptied its
        // symbol since.
        if (!Pure(index)) continue;
        // Item and side are copied first, because the loop below clears this very symbol.
        const uint64_t item = m_residual[index].sum;
        const bool theirs = m_residual[index].count == 1;
        (theirs ? m_theirsOnly : m_oursOnly).push_back(item);
        const int64_t countChange = theirs ? -1 : 1;
        const uint64_t check = SketchCheck(item);
        for (SketchMapping mapping(item); mapping.Index() < m_residual.size(); mapping.Next()) {
            Apply(m_residual[mapping.Index()], item, check, countChange);
            if (Pure(mapping.Index())) pending.push_back(mapping.Index());
        }
        // Symbols still to come hold this item too, so its removal is queued from the current end
        // for the next Add.
        m_found.Insert(item, countChange, m_residual.size());
    }
}

bool SketchDecoder::Decoded() const {
    // With no symbols received, nothing yet shows that the sets agree.
    if (m_residual.empty()) return false;
    for (const CodedSymbol& symbol : m_residual) {
        if (symbol.sum != 0 || symbol.count != 0 || !CheckHolds(symbol.check)) return false;
    }
    return true;
}

#pragma once
// A summary of a set of 64-bit items whose size follows the difference
// between two sets, not their size: a rateless stream of coded symbols. Each
// item is added into symbol 0 and into a pseudo-random run of later symbols
// that grows sparser along the stream (about 2 ln M of the first M), so the
// stream is defined by the set alone and a reader takes a prefix of it. A
// reader holding a set of its own subtracts its own items from the prefix and
// peels what is left: a symbol that holds one item alone gives it up, and
// taking that item out of the other symbols frees more. Two sets that differ
// in d items decode, with high probability, from a prefix of about 1.35 to
// 1.72 d symbols; identical sets from the first symbol.
//
// Items here are a block's index and the first bytes of its strong hash, so
// a block that differs is one item on each side. Decoding may be fooled by a
// dishonest stream; a caller checks what it learnt against something stronger
// (the copy's root) before trusting it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "strong_hash.h"

struct CodedSymbol {
    uint64_t sum = 0;    // the items XORed together
    uint64_t check = 0;  // their checks XORed together
    int64_t count = 0;   // items added less items taken out

    bool Empty() const { return sum == 0 && check == 0 && count == 0; }
    friend bool operator==(const CodedSymbol&, const CodedSymbol&) = default;
};

// A block as an item: its index and the first 32 bits of its strong hash.
constexpr uint64_t SketchItemOf(uint32_t blockIndex, uint32_t hashPrefix) {
    return uint64_t{blockIndex} << 32 | hashPrefix;
}
constexpr uint32_t SketchBlockOf(uint64_t item) {
    return static_cast<uint32_t>(item >> 32);
}
// The first 4 bytes of a block's strong hash, read most significant first.
uint32_t SketchHashPrefix(const StrongHash& hash);
// A copy's items, one for each block's strong hash in block order.
std::vector<uint64_t> SketchItemsOf(std::span<const StrongHash> blockHashes);

// A symbol as it travels: sum (8 bytes), the low 32 bits of check (4) and
// count as a signed 32-bit number (4), each least significant byte first.
// A decoder compares only those 32 bits of a check.
inline constexpr size_t kSymbolWireBytes = 16;
void PutSymbol(const CodedSymbol& symbol, uint8_t* out);
CodedSymbol GetSymbol(const uint8_t* in);

// The check stored beside an item: a symbol holding one item alone holds its check.
uint64_t SketchCheck(uint64_t item);

// The symbols an item is added into, in increasing order, from symbol 0.
class SketchMapping {
public:
    explicit SketchMapping(uint64_t item);
    uint64_t Index() const { return m_index; }
    void Next();

private:
    uint64_t m_random;
    uint64_t m_index = 0;
};

// Items and where each lands next, taken in the order of those symbols, so
// that carrying them into the next symbols costs only the items landing there.
class SketchItems {
public:
    // countChange: what each item adds to a symbol's count.
    void Insert(uint64_t item, int64_t countChange, uint64_t from = 0);
    // Applies every item landing in [first, first + symbols.size()) to symbols;
    // none may land before first (the symbols before it were carried already).
    void Carry(std::vector<CodedSymbol>& symbols, uint64_t first, uint64_t offset = 0);
    size_t Size() const { return m_items.size(); }

private:
    struct Entry {
        uint64_t item;
        uint64_t check;
        int64_t countChange;
        SketchMapping mapping;
    };
    bool Later(uint32_t a, uint32_t b) const {
        return m_items[a].mapping.Index() > m_items[b].mapping.Index();
    }

    std::vector<Entry> m_items;
    std::vector<uint32_t> m_heap;  // positions in m_items, the one landing soonest first
};

// Symbols [begin, end) of the stream of items.
std::vector<CodedSymbol> EncodeSketch(std::span<const uint64_t> items, uint64_t begin, uint64_t end);

// The stream of a set, a piece at a time.
class SketchEncoder {
public:
    explicit SketchEncoder(std::span<const uint64_t> items);
    // The next count symbols of the stream.
    std::vector<CodedSymbol> Next(uint64_t count);
    uint64_t SymbolCount() const { return m_end; }

private:
    SketchItems m_items;
    uint64_t m_end = 0;
};

// Learns how its own set differs from the set whose stream it is given, one
// prefix at a time: give it symbols in stream order until Decoded(). It keeps
// no state per own item (its own symbols are made afresh for each prefix), so
// ownItems must stay alive and unchanged while it is used.
class SketchDecoder {
public:
    explicit SketchDecoder(std::span<const uint64_t> ownItems);

    // The next symbols of the other set's stream.
    void Add(std::span<const CodedSymbol> theirs);
    // Every symbol given so far is explained by the items found.
    bool Decoded() const;
    uint64_t SymbolCount() const { return m_residual.size(); }

    // Found so far: items of the other set that this one lacks, and items of this one the other lacks.
    const std::vector<uint64_t>& TheirsOnly() const { return m_theirsOnly; }
    const std::vector<uint64_t>& OursOnly() const { return m_oursOnly; }

private:
    void Peel(uint64_t from);
    bool Pure(uint64_t index) const;

    std::vector<CodedSymbol> m_residual;  // theirs less ours less what was found
    std::span<const uint64_t> m_own;
    SketchItems m_found;  // theirs taking one, ours giving it back
    std::vector<uint64_t> m_theirsOnly;
    std::vector<uint64_t> m_oursOnly;
};

#include "damage.h"

#include "lcg.h"

uint32_t ErrorOffset(uint32_t fraction, uint32_t size) {
    const double factor = static_cast<double>(0.001f);
    const double offset = static_cast<double>(fraction) * factor * static_cast<double>(size);
    // Truncated toward zero to 64 bits; the low 32 bits are the offset.
    return static_cast<uint32_t>(static_cast<int64_t>(offset));
}

DamageOutcome InsertErrors(PatchFile& file, uint32_t size, int32_t count, uint32_t seed, std::ostream& out) {
    if (count <= 0) return DamageOutcome::Done;
    if (size == 0) return DamageOutcome::EmptyFile;  // every draw is taken modulo the size

    Lcg generator(seed);
    uint32_t fraction = kFirstFraction;  // carried from one error to the next
    for (int32_t error = 0; error < count; ++error) {
        const uint32_t draws = generator.Next() % size;
        for (uint32_t k = 0; k < draws; ++k) fraction = generator.Next() % 1000;
        const uint32_t base = generator.Next();
        const uint32_t position = (ErrorOffset(fraction, size) + base) % size;
        // Each error's lines start on a line of their own.
        if (error > 0) out << "\n";
        out << "epos " << position;

        uint8_t old = 0;
        if (!file.ReadAt(position, old)) return DamageOutcome::ReadFailed;
        uint32_t value = 0;
        do {
            value = generator.Next() % 256;
        } while (value == old);
        if (!file.WriteAt(position, static_cast<uint8_t>(value))) return DamageOutcome::WriteFailed;
        out << "\nError will be at " << position << ", integer value " << value;
    }
    return DamageOutcome::Done;
}

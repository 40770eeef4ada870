// A fixed-capacity open-addressing table from 64-bit cell keys to cell
// numbers, for the grids of the kernels. Built once, then only read.
#pragma once

#include <cstdint>
#include <vector>

namespace brennolex::kernels {

class CellTable {
public:
    static constexpr std::uint32_t kMissing = 0xffffffffu;

    // Room for `count` distinct keys at a load factor of at most one half.
    explicit CellTable(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < 2 * count) capacity *= 2;
        mask_ = capacity - 1;
        keys_.assign(capacity, 0);
        values_.assign(capacity, kMissing);
    }

    // Inserts a key not yet present.
    void insert(std::uint64_t key, std::uint32_t value) {
        std::size_t slot = hash(key);
        while (values_[slot] != kMissing) slot = (slot + 1) & mask_;
        keys_[slot] = key;
        values_[slot] = value;
    }

    std::uint32_t find(std::uint64_t key) const {
        std::size_t slot = hash(key);
        while (values_[slot] != kMissing) {
            if (keys_[slot] == key) return values_[slot];
            slot = (slot + 1) & mask_;
        }
        return kMissing;
    }

private:
    std::size_t hash(std::uint64_t key) const {
        key ^= key >> 31;
        key *= 0x9e3779b97f4a7c15ull;
        key ^= key >> 29;
        return static_cast<std::size_t>(key) & mask_;
    }

    std::size_t mask_ = 0;
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> values_;
};

}  // namespace brennolex::kernels

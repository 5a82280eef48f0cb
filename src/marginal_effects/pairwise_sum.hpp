// Sums of many block sums whose rounding error grows with the logarithm of
// the number of blocks, not with the number: a float running sum stops
// growing once it is 2^24 times a term.
#pragma once

#include <cstdint>

#include "dense.hpp"

namespace tarvix {

// Pairwise addition through a binary counter: level l holds the sum of 2^l
// consecutive blocks, so every block sum passes through at most log2(blocks)
// additions of operands of like size.  k sums side by side.
template <class T>
class PairwiseSum {
public:
    explicit PairwiseSum(std::size_t k) : k_(k), levels_(kLevels * k), carry_(k) {}

    void add_block(const T* block) {
        for (std::size_t j = 0; j < k_; ++j) carry_[j] = block[j];
        std::size_t level = 0;
        for (; (count_ >> level) & 1u; ++level) {
            const T* stored = levels_.data() + level * k_;
            for (std::size_t j = 0; j < k_; ++j) carry_[j] = stored[j] + carry_[j];
        }
        T* slot = levels_.data() + level * k_;
        for (std::size_t j = 0; j < k_; ++j) slot[j] = carry_[j];
        ++count_;
    }

    // The partial sums added from the smallest to the largest.
    void total(T* out) const {
        for (std::size_t j = 0; j < k_; ++j) out[j] = T(0);
        for (std::size_t level = 0; level < kLevels; ++level) {
            if (!((count_ >> level) & 1u)) continue;
            const T* stored = levels_.data() + level * k_;
            for (std::size_t j = 0; j < k_; ++j) out[j] = out[j] + stored[j];
        }
    }

private:
    static constexpr std::size_t kLevels = 64;
    std::size_t k_;
    std::uint64_t count_ = 0;
    Vector<T> levels_;
    Vector<T> carry_;
};

}  // namespace tarvix

#include "dense.hpp"

#include <sys/mman.h>

namespace tarvix::detail {

void* allocate_bytes(std::size_t bytes) noexcept {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (bytes < 4 * kHugePage) return std::malloc(bytes);
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (rounded < bytes) return nullptr;
    void* p = std::aligned_alloc(kHugePage, rounded);
    // Only advice: without huge pages the memory is as good, only slower to
    // fault in.
    if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

}  // namespace tarvix::detail

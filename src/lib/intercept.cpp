#include "intercept.hpp"

#include <emmintrin.h>

#include <algorithm>

#include "text.hpp"

namespace tarvix {
namespace {

// 1 in both lanes where a value is neither 0.0 nor 1.0; an unordered compare
// counts as "not equal", so a NaN is not binary.
inline __m128d not_binary_mask(__m128d v) noexcept {
    return _mm_and_pd(_mm_cmpneq_pd(v, _mm_setzero_pd()), _mm_cmpneq_pd(v, _mm_set1_pd(1.0)));
}

// A contiguous column, two values at a time, stopping at the first chunk
// that holds a value other than 0 and 1.
bool is_binary_column(const double* first, std::size_t count) noexcept {
    constexpr std::size_t kChunk = 256;
    std::size_t i = 0;
    while (i + 2 <= count) {
        const std::size_t end = std::min(count & ~std::size_t{1}, i + kChunk);
        __m128d bad = _mm_setzero_pd();
        for (; i < end; i += 2) bad = _mm_or_pd(bad, not_binary_mask(_mm_loadu_pd(first + i)));
        if (_mm_movemask_pd(bad) != 0) return false;
    }
    if (i < count) return first[i] == 0.0 || first[i] == 1.0;
    return true;
}

}  // namespace

bool is_intercept_name(std::string_view name) noexcept {
    return equals_ascii_folded(name, "intercept") || equals_ascii_folded(name, "const");
}

std::vector<std::size_t> left_out_rows(const std::vector<std::string>& names) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < names.size() && rows.size() < 2; ++i) {
        if (is_intercept_name(names[i])) rows.push_back(i);
    }
    return rows;
}

Flags binary_flags(const Matrix<double>& exog) {
    const std::size_t rows = exog.rows(), cols = exog.cols();
    Flags flags(cols, 1);
    if (rows == 0 || cols == 0) return flags;
    if (exog.order() == Order::ColMajor) {
        for (std::size_t j = 0; j < cols; ++j) flags[j] = is_binary_column(&exog(0, j), rows) ? 1 : 0;
        return flags;
    }
    // Row-major: walking one column at a time would stride through the whole
    // matrix once per 0/1 column.  One pass over the rows instead, two
    // columns at a time, stopping once no column can still be binary.
    struct Lanes {
        __m128d bad;
    };
    constexpr std::size_t kBlockRows = 512;
    const std::size_t pairs = (cols + 1) / 2;
    std::vector<Lanes> marks(pairs, Lanes{_mm_setzero_pd()});
    auto column_bad = [&](std::size_t j) { return (_mm_movemask_pd(marks[j / 2].bad) >> (j % 2)) & 1; };
    const double* data = exog.data();
    for (std::size_t start = 0; start < rows; start += kBlockRows) {
        const std::size_t end = std::min(rows, start + kBlockRows);
        for (std::size_t i = start; i < end; ++i) {
            const double* row = data + i * cols;
            for (std::size_t p = 0; p < cols / 2; ++p) {
                marks[p].bad = _mm_or_pd(marks[p].bad, not_binary_mask(_mm_loadu_pd(row + 2 * p)));
            }
            if (cols % 2 != 0) {  // the last column alone; its second lane holds 0.0
                Lanes& last = marks[pairs - 1];
                last.bad = _mm_or_pd(last.bad, not_binary_mask(_mm_load_sd(row + cols - 1)));
            }
        }
        bool any_left = false;
        for (std::size_t j = 0; j < cols && !any_left; ++j) any_left = column_bad(j) == 0;
        if (!any_left) break;
    }
    for (std::size_t j = 0; j < cols; ++j) flags[j] = column_bad(j) == 0 ? 1 : 0;
    return flags;
}

}  // namespace tarvix

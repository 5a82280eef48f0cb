#include "intercept.hpp"

namespace tarvix {
namespace {

// Only ASCII letters are folded: a name holding any other byte (non-ASCII
// text included) never matches.
bool equals_ascii_folded(std::string_view name, std::string_view lower) noexcept {
    if (name.size() != lower.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
        if (c != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}

bool is_binary_column(const double* first, std::size_t count, std::size_t stride) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const double v = first[i * stride];
        if (!(v == 0.0 || v == 1.0)) return false;
    }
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
    Flags flags;
    flags.reserve(exog.cols());
    for (std::size_t j = 0; j < exog.cols(); ++j) {
        const double* first = exog.rows() == 0 ? nullptr : &exog(0, j);
        flags.push_back(is_binary_column(first, exog.rows(), exog.row_stride()) ? 1 : 0);
    }
    return flags;
}

}  // namespace tarvix

// Owned dense arrays of the numeric core.  Every input is copied into one of
// these before use, so the core never sees the caller's memory.
//
// Allocation: a byte count beyond the largest signed machine word is the
// internal failure "capacity overflow"; memory that cannot be had throws
// std::bad_alloc, which the interpreter boundary turns into MemoryError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <source_location>
#include <type_traits>
#include <vector>

#include "failure.hpp"

namespace tarvix {

enum class ModelKind { Logit, Probit };

// One byte per regressor: true when its column holds only 0 and 1.
using Flags = std::vector<std::uint8_t>;

namespace detail {

struct FreeMemory {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T[], FreeMemory>;

// Raw memory for `bytes`: large blocks are aligned to and asked for in 2 MiB
// pages, which the kernel then backs with huge pages (where it allows them on
// request): filling a copy of a large regressor matrix otherwise spends more
// time in page faults than in copying.  Null when the memory cannot be had.
void* allocate_bytes(std::size_t bytes) noexcept;

template <class T>
Buffer<T> allocate(std::size_t count, bool zero, std::source_location where) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
    const std::size_t bytes = checked_bytes(count, sizeof(T), where);
    if (count == 0) return nullptr;
    // Reported as bad_alloc, which the interpreter boundary turns into
    // MemoryError.
    Buffer<T> data(static_cast<T*>(allocate_bytes(bytes)));
    if (!data) throw std::bad_alloc();
    if (zero) std::memset(data.get(), 0, bytes);
    return data;
}
}  // namespace detail

template <class T>
class Vector {
public:
    Vector() = default;
    // Zero-filled.
    explicit Vector(std::size_t n, std::source_location where = std::source_location::current())
        : size_(n), data_(detail::allocate<T>(n, true, where)) {}
    static Vector uninitialized(std::size_t n,
                                std::source_location where = std::source_location::current()) {
        Vector v;
        v.size_ = n;
        v.data_ = detail::allocate<T>(n, false, where);
        return v;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_.get(); }
    const T* data() const noexcept { return data_.get(); }

    // Unchecked: for loops whose bounds come from size().
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }

    // Checked: an index past the end is an internal failure.
    T& at(std::size_t i, std::source_location where = std::source_location::current()) {
        check_index(i, size_, where);
        return data_[i];
    }
    const T& at(std::size_t i, std::source_location where = std::source_location::current()) const {
        check_index(i, size_, where);
        return data_[i];
    }

private:
    std::size_t size_ = 0;
    detail::Buffer<T> data_;
};

enum class Order { RowMajor, ColMajor };

// A rows x cols matrix in one block, row- or column-major.  The intake keeps
// the memory order of a contiguous source, so consumers read through
// row_stride()/col_stride() (in elements) or branch on order().
template <class T>
class Matrix {
public:
    Matrix() = default;
    // Zero-filled.
    Matrix(std::size_t rows, std::size_t cols, Order order = Order::RowMajor,
           std::source_location where = std::source_location::current())
        : rows_(rows), cols_(cols), order_(order),
          data_(detail::allocate<T>(element_count(rows, cols, where), true, where)) {}
    static Matrix uninitialized(std::size_t rows, std::size_t cols, Order order = Order::RowMajor,
                                std::source_location where = std::source_location::current()) {
        Matrix m;
        m.rows_ = rows;
        m.cols_ = cols;
        m.order_ = order;
        m.data_ = detail::allocate<T>(element_count(rows, cols, where), false, where);
        return m;
    }

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    std::size_t size() const noexcept { return rows_ * cols_; }
    Order order() const noexcept { return order_; }
    std::size_t row_stride() const noexcept { return order_ == Order::RowMajor ? cols_ : 1; }
    std::size_t col_stride() const noexcept { return order_ == Order::RowMajor ? 1 : rows_; }
    T* data() noexcept { return data_.get(); }
    const T* data() const noexcept { return data_.get(); }

    T& operator()(std::size_t i, std::size_t j) noexcept {
        return data_[i * row_stride() + j * col_stride()];
    }
    const T& operator()(std::size_t i, std::size_t j) const noexcept {
        return data_[i * row_stride() + j * col_stride()];
    }
    T& at(std::size_t i, std::size_t j, std::source_location where = std::source_location::current()) {
        check_index(i, rows_, where);
        check_index(j, cols_, where);
        return (*this)(i, j);
    }
    const T& at(std::size_t i, std::size_t j,
                std::source_location where = std::source_location::current()) const {
        check_index(i, rows_, where);
        check_index(j, cols_, where);
        return (*this)(i, j);
    }

private:
    static std::size_t element_count(std::size_t rows, std::size_t cols, std::source_location where) {
        if (cols != 0 && rows > static_cast<std::size_t>(PTRDIFF_MAX) / cols) {
            fail("capacity overflow", where);
        }
        return rows * cols;
    }

    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    Order order_ = Order::RowMajor;
    detail::Buffer<T> data_;
};

}  // namespace tarvix

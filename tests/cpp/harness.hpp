// A small assertion harness: TEST registers a function, CHECK* record a
// failure with its location and go on, so one run lists every broken case.
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "dense.hpp"
#include "failure.hpp"

namespace harness {

// One registered test: its printed name and the function that runs it.
struct Case {
    const char* name;
    void (*body)();
};

// A function-local static is constructed on first use, so Register objects in static initializers
// of any translation unit find the vector ready.
inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

// TEST defines one of these as a static object, so its constructor appends the case before main
// runs.
struct Register {
    Register(const char* name, void (*body)()) { cases().push_back({name, body}); }
};

// report increments this once for each failed check.
inline int& current_failures() {
    static int n = 0;
    return n;
}

// Prints the indented location and text and returns, so the test goes on to its next check.
inline void report(const char* file, int line, const std::string& what) {
    ++current_failures();
    std::fprintf(stderr, "  %s:%d: %s\n", file, line, what.c_str());
}

inline std::string show(double v) {
    char buf[64];
    // Seventeen significant digits identify a double uniquely, so two values that print the same
    // are equal.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// |a - b| <= rel * |b|, or both NaN, or equal (infinities included).
inline bool close(double a, double b, double rel) {
    // A NaN matches only a NaN; a NaN expected value never passes against a number.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // Equality covers infinities, where a - b would be NaN or infinite.
    if (a == b) return true;
    // The tolerance scales with b alone, so with b = 0 only an exact 0 passes, for example a =
    // 1e-300 fails at any rel.
    return std::fabs(a - b) <= rel * std::fabs(b);
}

}  // namespace harness

// The forward declaration lets the Register take the function's address. The macro's last line
// then becomes the definition, completed by the braces written after TEST(name).
#define TEST(name)                                                   \
    static void name();                                              \
    static const harness::Register register_##name(#name, &name);    \
    static void name()

// The do/while(0) wrapper makes the macro one statement, so it works as the body of an unbraced
// if/else.
#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) harness::report(__FILE__, __LINE__, "CHECK(" #cond ") failed"); \
    } while (0)

#define CHECK_CLOSE(a, b, rel)                                                             \
    do {                                                                                   \
        const double ca_ = (a), cb_ = (b);                                                 \
        if (!harness::close(ca_, cb_, (rel)))                                              \
            harness::report(__FILE__, __LINE__,                                            \
                            std::string(#a " = ") + harness::show(ca_) + ", expected " +   \
                                harness::show(cb_) + " within " + harness::show(rel));     \
    } while (0)

#define CHECK_EQ_BITS(a, b)                                                                \
    do {                                                                                   \
        const double ca_ = (a), cb_ = (b);                                                 \
        if (!(ca_ == cb_ && std::signbit(ca_) == std::signbit(cb_)))                       \
            harness::report(__FILE__, __LINE__,                                            \
                            std::string(#a " = ") + harness::show(ca_) + ", expected " +   \
                                harness::show(cb_));                                       \
    } while (0)

// The expression must end in tarvix::Failure carrying exactly `text`.
#define CHECK_FAILS(expr, expected_text)                                                            \
    do {                                                                                   \
        try {                                                                              \
            (void)(expr);                                                                  \
            harness::report(__FILE__, __LINE__, "no failure from " #expr);                 \
        } catch (const tarvix::Failure& f_) {                                              \
            if (f_.text() != std::string(expected_text))                                   \
                harness::report(__FILE__, __LINE__,                                        \
                                "failure text \"" + f_.text() + "\", expected \"" +        \
                                    std::string(expected_text) + "\"");                    \
        }                                                                                  \
    } while (0)

namespace fixture {

// A matrix from its rows, stored in the requested memory order.
inline tarvix::Matrix<double> matrix(std::initializer_list<std::initializer_list<double>> rows,
                                     tarvix::Order order = tarvix::Order::RowMajor) {
    // The column count comes from the first row; an empty list gives a 0 x 0 matrix without
    // touching begin().
    const std::size_t n = rows.size(), k = n ? rows.begin()->size() : 0;
    tarvix::Matrix<double> m(n, k, order);
    std::size_t i = 0;
    for (const auto& row : rows) {
        std::size_t j = 0;
        // m(i, j) addresses by logical index, so the order argument changes only the storage
        // layout.
        for (double v : row) m(i, j++) = v;
        ++i;
    }
    return m;
}

// T is deduced from the list's elements; only an empty list leaves it undeduced, so the default
// double applies.
template <class T = double>
tarvix::Vector<T> vector(std::initializer_list<T> values) {
    tarvix::Vector<T> v(values.size());
    std::size_t i = 0;
    for (T x : values) v[i++] = x;
    return v;
}

// Copies by logical index, so the result holds the same values in the other storage order and the
// kernels can be tested on both layouts.
inline tarvix::Matrix<double> reorder(const tarvix::Matrix<double>& m, tarvix::Order order) {
    tarvix::Matrix<double> out(m.rows(), m.cols(), order);
    for (std::size_t i = 0; i < m.rows(); ++i)
        for (std::size_t j = 0; j < m.cols(); ++j) out(i, j) = m(i, j);
    return out;
}

}  // namespace fixture

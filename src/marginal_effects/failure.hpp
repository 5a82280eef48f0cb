// Internal failures: the one C++ exception type that ends a call when a
// condition the computation relies on does not hold (shapes that disagree, an
// index past a length, a size that cannot be represented, ...).
//
// A failure is reported on the process's standard-error descriptor at the
// check that fails, then thrown; nothing between the check and the
// interpreter boundary catches it, so every owned resource of the call is
// released by unwinding.  This header carries no Python dependency: the
// numeric core throws the same type that the boundary converts.
#pragma once

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace tarvix {

class Failure final : public std::exception {
public:
    explicit Failure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// Writes the failure report (thread, source location, text, and the stack
// trace or the one-time hint) to file descriptor 2, then throws Failure.
[[noreturn]] void fail(std::string text,
                       std::source_location where = std::source_location::current());

// Throws Failure without a report: for a failure resumed from Python code,
// whose own lines have already been written by the caller.
[[noreturn]] void fail_resumed(std::string text);

// Writes raw bytes to file descriptor 2, bypassing sys.stderr; short writes
// are retried and errors ignored, as a report must never fail a call.
void write_stderr(std::string_view bytes) noexcept;

// Number of bytes for `count` elements of `size` bytes, or the internal
// failure "capacity overflow" when that exceeds the largest signed machine
// word (no allocator can honour such a request, and the arithmetic would
// otherwise wrap).
std::size_t checked_bytes(std::size_t count, std::size_t size,
                          std::source_location where = std::source_location::current());

// Element-access check with the array facility's text.
inline void check_index(std::size_t index, std::size_t len,
                        std::source_location where = std::source_location::current()) {
    if (index >= len) {
        fail("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                 std::to_string(index),
             where);
    }
}

}  // namespace tarvix

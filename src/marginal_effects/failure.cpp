#include "failure.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarvix {
namespace {

// The environment variable that asks for a stack trace after each report.
constexpr const char* kTraceVariable = "TARVIX_BACKTRACE";

enum class TraceMode { None, Short, Full };

// Read once, at the first report of the process, and kept: a report must not
// change its form halfway through a process because the environment changed.
TraceMode trace_mode() {
    static const TraceMode mode = [] {
        const char* value = std::getenv(kTraceVariable);
        if (value == nullptr || std::strcmp(value, "0") == 0) return TraceMode::None;
        if (std::strcmp(value, "full") == 0) return TraceMode::Full;
        return TraceMode::Short;
    }();
    return mode;
}

// Reports of different threads must not interleave on the descriptor.
std::mutex& report_lock() {
    static std::mutex lock;
    return lock;
}

// Set at load; the first report of a process without a stack trace clears it
// and is the only one followed by the hint.
std::atomic<bool> hint_pending{true};

// Source paths are absolute at compile time; the part from "src/" on is what
// a reader of the report can find in the tree.
std::string_view short_path(const char* file) {
    std::string_view path(file);
    const auto at = path.rfind("src/");
    return at == std::string_view::npos ? path : path.substr(at);
}

void write_trace(TraceMode mode) noexcept {
    void* frames[128];
    const int depth = backtrace(frames, 128);
    // The first two frames are this function and fail() itself.
    constexpr int skipped = 2;
    int shown = depth - skipped;
    if (mode == TraceMode::Short && shown > 12) shown = 12;
    if (shown <= 0) return;
    write_stderr("stack backtrace:\n");
    backtrace_symbols_fd(frames + skipped, shown, STDERR_FILENO);
}

}  // namespace

void write_stderr(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void fail(std::string text, std::source_location where) {
    {
        std::lock_guard<std::mutex> guard(report_lock());
        std::string report = "tarvix: thread '<unnamed>' failed at ";
        report += short_path(where.file_name());
        report += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column()) + ":\n";
        report += text;
        report += '\n';
        write_stderr(report);
        const TraceMode mode = trace_mode();
        if (mode != TraceMode::None) {
            write_trace(mode);
        } else if (hint_pending.exchange(false)) {
            write_stderr(std::string("note: run with `") + kTraceVariable +
                         "=1` environment variable to display a backtrace\n");
        }
    }
    throw Failure(std::move(text));
}

void fail_resumed(std::string text) { throw Failure(std::move(text)); }

std::size_t checked_bytes(std::size_t count, std::size_t size, std::source_location where) {
    constexpr auto limit = static_cast<std::size_t>(PTRDIFF_MAX);
    if (size != 0 && count > limit / size) fail("capacity overflow", where);
    return count * size;
}

}  // namespace tarvix

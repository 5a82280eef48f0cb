// Times the numeric core on generated data: the one-pass delta method in
// both precisions against one copy of the regressor matrix, and reports the
// peak memory the core allocates beyond its inputs (its own arrays, counted
// at operator new, and the resident-set peak, which also sees BLAS buffers).
//
// Build against the core library of a CMake build directory B:
//   g++ -O2 -std=c++20 -Isrc/marginal_effects -I<oneMKL include> \
//       benchmarks/cpp/core_bench.cpp B/libtarvix_core.a \
//       -Wl,--start-group <oneMKL lib>/libmkl_{intel_lp64,sequential,core}.a -Wl,--end-group \
//       -lpthread -lm -ldl -o core_bench
// (cmake/find_mkl.py prints the two oneMKL folders.)
// Run: core_bench [rows] [regressors]
//
// Two copies are timed: into fresh memory, as a new array is made (page
// faults included), and into memory already touched (the bandwidth bound).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "delta_method.hpp"

namespace {

std::size_t live_bytes = 0, peak_bytes = 0;

long rss_peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

void reset_rss_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

void* operator new(std::size_t n) {
    auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
    if (!p) throw std::bad_alloc();
    *p = n;
    live_bytes += n;
    peak_bytes = std::max(peak_bytes, live_bytes);
    return p + 2;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* q) noexcept {
    if (!q) return;
    auto* p = static_cast<std::size_t*>(q) - 2;
    live_bytes -= *p;
    std::free(p);
}
void operator delete[](void* q) noexcept { operator delete(q); }
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }
void operator delete[](void* q, std::size_t) noexcept { operator delete(q); }

int main(int argc, char** argv) {
    using namespace tarvix;
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t regressors = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
    const std::size_t k = regressors + 1, dummies = regressors / 2;
    const int repeats = 5;

    for (Order order : {Order::RowMajor, Order::ColMajor}) {
        std::mt19937_64 rng(1);
        std::normal_distribution<double> normal;
        Matrix<double> x(n, k, order);
        for (std::size_t i = 0; i < n; ++i) {
            x(i, 0) = 1.0;
            for (std::size_t j = 1; j <= dummies; ++j) x(i, j) = normal(rng) > 0.3 ? 1.0 : 0.0;
            for (std::size_t j = dummies + 1; j < k; ++j) x(i, j) = normal(rng);
        }
        Vector<double> b(k);
        for (std::size_t j = 0; j < k; ++j) b[j] = (j % 2 ? 0.4 : -0.3) / std::sqrt(double(regressors));
        Matrix<double> cov(k, k);
        for (std::size_t j = 0; j < k; ++j) cov(j, j) = 1e-4;
        Flags flags(k, 0);
        for (std::size_t j = 0; j <= dummies; ++j) flags[j] = 1;
        const double exog_bytes = double(n * k * sizeof(double));

        auto median_ms = [&](auto&& body) {
            std::vector<double> ms;
            for (int r = 0; r < repeats; ++r) {
                const auto t0 = std::chrono::steady_clock::now();
                body();
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            std::sort(ms.begin(), ms.end());
            return ms[ms.size() / 2];
        };
        const double copy_ms = median_ms([&] {
            auto c = Matrix<double>::uninitialized(n, k, order);
            std::memcpy(c.data(), x.data(), n * k * sizeof(double));
            asm volatile("" ::"r"(c.data()) : "memory");
        });
        auto touched = Matrix<double>::uninitialized(n, k, order);
        std::memset(touched.data(), 0, n * k * sizeof(double));
        const double warm_ms = median_ms([&] {
            std::memcpy(touched.data(), x.data(), n * k * sizeof(double));
            asm volatile("" ::"r"(touched.data()) : "memory");
        });
        std::printf("N=%zu k=%zu+const %s: copy of exog %.1f ms fresh, %.1f ms warm\n", n, regressors,
                    order == Order::RowMajor ? "row-major" : "col-major", copy_ms, warm_ms);
        for (ModelKind kind : {ModelKind::Logit, ModelKind::Probit}) {
            for (int precise = 1; precise >= 0; --precise) {
                auto run = [&] {
                    auto r = precise ? delta_method_f64(kind, x, b, cov, flags)
                                     : delta_method_f32(kind, x, b, cov, flags);
                    asm volatile("" ::"r"(r.std_errors.data()) : "memory");
                };
                const double ms = median_ms(run);
                const std::size_t base = live_bytes;
                peak_bytes = live_bytes;
                reset_rss_peak();
                const long rss0 = rss_peak_kib();
                run();
                const double own = double(peak_bytes - base) / exog_bytes;
                const double rss = double(rss_peak_kib() - rss0) * 1024.0 / exog_bytes;
                std::printf("  %-6s %-6s %8.1f ms  %5.1fx fresh copy %5.1fx warm copy  extra memory: own %.3fx, rss %.3fx exog\n",
                            kind == ModelKind::Logit ? "Logit" : "Probit", precise ? "double" : "float", ms,
                            ms / copy_ms, ms / warm_ms, own, rss);
            }
        }
    }
}

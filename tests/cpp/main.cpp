/*
 * Runs each registered harness case in turn, counts it failed if it records any check failure or
 * throws a std::exception, and exits 1 when any case failed.
 */
#include <cstdio>
#include <exception>

#include "harness.hpp"

int main() {
    int passed = 0, failed = 0;
    for (const auto& c : harness::cases()) {
        // Reset per case, so an earlier case's failures cannot mark this one as failed.
        harness::current_failures() = 0;
        std::fprintf(stderr, "%s\n", c.name);
        try {
            c.body();
        } catch (const std::exception& e) {
            harness::report(__FILE__, __LINE__, std::string("unexpected exception: ") + e.what());
        }
        if (harness::current_failures() == 0) {
            ++passed;
        } else {
            ++failed;
            std::fprintf(stderr, "FAILED %s\n", c.name);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

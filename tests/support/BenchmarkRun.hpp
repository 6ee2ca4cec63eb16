#pragma once
// What the benchmarks run by hand share: their settings from the
// environment, and the wall-clock time of a piece of work.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace moorwick::test {

inline bool environmentIs(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::string(v) == value;
}

inline double seconds(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace moorwick::test

/*
 * Writes files of a chosen size by repeating one block held in memory, with a running count put
 * over its first eight bytes before each piece. The seed is fixed, so the same calls on a new
 * object give the same bytes. Writing changes the block and the count without a lock, so one
 * object must not be used by two threads at once.
 */
#pragma once
// Incompressible bytes made fast, for the benchmarks' samples: one random
// mebibyte, each use of it made unique by a counter at its start.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace moorwick::test {

class IncompressibleFiller {
public:
    IncompressibleFiller() : block_(1 << 20, '\0') {
        std::mt19937_64 random(7);
        for (size_t i = 0; i < block_.size(); i += 8) {
            uint64_t v = random();
            std::memcpy(&block_[i], &v, 8);
        }
    }
    void write(const std::string& path, int64_t size, unsigned mode = 0644) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + path);
        for (int64_t done = 0; done < size;) {
            // Runs on from file to file, so two files written by one object do not share a block
            // either.
            ++counter_;
            std::memcpy(&block_[0], &counter_, sizeof counter_);
            // The last piece is cut to what is left: a size of 2,500,000 is written as 1,048,576,
            // 1,048,576 and 402,848 bytes.
            size_t n = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(block_.size())));
            out.write(block_.data(), static_cast<std::streamsize>(n));
            done += static_cast<int64_t>(n);
        }
        // Closing flushes what is still buffered, so the check after it also catches a write that
        // fails only then.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + path);
        ::chmod(path.c_str(), mode);
    }

private:
    std::string block_;
    uint64_t counter_ = 0;
};

}  // namespace moorwick::test

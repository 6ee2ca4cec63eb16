#pragma once
// Time and bytes read by this process per phase of a long job, for the
// benchmarks: whoever knows the phase calls `sample` often (or runs a
// Sampler), and the time and the bytes read since the previous sample go to
// the phase seen now. Bytes are those every read call of the process returned
// (page cache included, in-kernel copies included) with those it hashed
// through mappings of files, and those fetched from
// storage, as the kernel counts them for the whole process, and the
// processor time the process spent (user and system, its threads and the
// children it has waited for).
#include "platform/files/FileSystemCalls.hpp"
#include "platform/files/MappedReading.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::test {

class PhaseReads {
public:
    struct Totals {
        double seconds = 0;
        int64_t readBytes = 0;     // returned by read calls (rchar)
        int64_t storageBytes = 0;  // fetched from storage (read_bytes)
        double cpuSeconds = 0;     // user and system time
    };

    // User and system time of the process's threads and of the children it
    // has waited for (a child counts its own waited-for children): what a
    // piece of work cost in processor time, whether it ran here or in the
    // commands it started.
    static double processorSeconds() {
        auto of = [](int who) {
            struct rusage usage {};
            ::getrusage(who, &usage);
            auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
            return s(usage.ru_utime) + s(usage.ru_stime);
        };
        return of(RUSAGE_SELF) + of(RUSAGE_CHILDREN);
    }

    // The processor time of the calling thread.
    static double threadSeconds() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

    // The cost of `work` to this process: its time, the bytes read (children
    // waited for included: the kernel adds a reaped child's counts to its
    // parent's) and its processor time.
    static Totals costOf(const std::function<void()>& work) {
        const Totals before = processReads();
        const double cpuBefore = processorSeconds();
        const auto start = std::chrono::steady_clock::now();
        work();
        Totals cost;
        cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cost.cpuSeconds = processorSeconds() - cpuBefore;
        const Totals after = processReads();
        cost.readBytes = after.readBytes - before.readBytes;
        cost.storageBytes = after.storageBytes - before.storageBytes;
        return cost;
    }

    // The process's counters now: rchar and read_bytes of /proc/self/io,
    // and what it hashed through mappings, which rchar does not count.
    static Totals processReads() {
        Totals t;
        std::ifstream io("/proc/self/io");
        std::string key;
        int64_t value = 0;
        while (io >> key >> value) {
            if (key == "rchar:") t.readBytes = value;
            if (key == "read_bytes:") t.storageBytes = value;
        }
        t.readBytes += mapped_reading::bytesHashed();
        return t;
    }

    // Drops the cached pages of every regular file under `tree` (written to
    // storage already): a benchmark's two sides then both read what they
    // move from storage, where a world's bounded memory would otherwise keep
    // one side's files cached and not the other's. Answers whether every
    // file's pages were dropped.
    static bool dropCachedPages(const std::string& tree) {
        bool all = true;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(tree, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
            const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            all = fd >= 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 && all;
            if (fd >= 0) ::close(fd);
        }
        return all && !error;
    }

    // Whether large files copied from the folder `from` into the folder `to`
    // are copied inside the kernel (both on one file system that keeps each
    // file's blocks apart). The kernel then counts the bytes it copies as
    // read by the process, and the hashing of the same bytes from the page
    // cache counts again.
    static bool kernelCopiesBetween(const std::string& from, const std::string& to) {
        const int a = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int b = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat sa {}, sb {};
        const bool within = a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
                            sa.st_dev == sb.st_dev && fs_calls::dataRangeCopyWritesOwnBlocks(a, b);
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
        return within;
    }

    void start() {
        std::lock_guard guard(lock_);
        phases_.clear();
        visits_.clear();
        last_ = processReads();
        last_.cpuSeconds = processorSeconds();
        lastAt_ = std::chrono::steady_clock::now();
        samplerSeconds_ = 0;
    }

    void sample(const std::string& phase) {
        Totals now = processReads();
        now.cpuSeconds = processorSeconds();
        auto at = std::chrono::steady_clock::now();
        std::lock_guard guard(lock_);
        Totals& t = slot(phase);
        const double spent = std::chrono::duration<double>(at - lastAt_).count();
        t.seconds += spent;
        if (visits_.empty() || visits_.back().first != phase) visits_.emplace_back(phase, 0.0);
        visits_.back().second += spent;
        t.readBytes += now.readBytes - last_.readBytes;
        t.storageBytes += now.storageBytes - last_.storageBytes;
        t.cpuSeconds += now.cpuSeconds - last_.cpuSeconds;
        last_ = now;
        lastAt_ = at;
    }

    Totals total() const {
        std::lock_guard guard(lock_);
        Totals sum;
        for (const auto& [_, t] : phases_) {
            sum.seconds += t.seconds;
            sum.readBytes += t.readBytes;
            sum.storageBytes += t.storageBytes;
            sum.cpuSeconds += t.cpuSeconds;
        }
        return sum;
    }

    // The processor time the Sampler's own thread spent sampling: not the
    // work's, though the process counts it.
    double samplerSeconds() const {
        std::lock_guard guard(lock_);
        return samplerSeconds_;
    }

    // One Markdown row per phase, in the order they were first seen; the
    // read columns also as multiples of `size`, then the processor time.
    void print(const std::string& direction, int64_t size) const {
        std::lock_guard guard(lock_);
        for (const auto& [phase, t] : phases_) {
            std::printf("| %s | %s | %.2f s | %.1f MiB (%.2fx) | %.1f MiB | %.2f s |\n", direction.c_str(),
                        phase.c_str(), t.seconds, static_cast<double>(t.readBytes) / 1048576.0,
                        static_cast<double>(t.readBytes) / static_cast<double>(size),
                        static_cast<double>(t.storageBytes) / 1048576.0, t.cpuSeconds);
        }
    }

    // The phases in the order they ran, a phase met again after another
    // counted again: "name time, name time, ..." (visits under 5 ms left out).
    std::string timeline() const {
        std::lock_guard guard(lock_);
        std::string out;
        char cell[160];
        for (const auto& [phase, seconds] : visits_) {
            if (seconds < 0.005) continue;
            std::snprintf(cell, sizeof cell, "%s%s %.2f", out.empty() ? "" : ", ", phase.c_str(), seconds);
            out += cell;
        }
        return out;
    }

    // Calls `sample(phase())` every `period` on a thread of its own until destroyed.
    class Sampler {
    public:
        Sampler(PhaseReads& reads, std::function<std::string()> phase,
                std::chrono::milliseconds period = std::chrono::milliseconds(2))
            : reads_(reads), phase_(std::move(phase)) {
            reads_.start();
            thread_ = std::thread([this, period] {
                std::unique_lock guard(lock_);
                while (!stop_) {
                    guard.unlock();
                    reads_.sample(phase_());
                    guard.lock();
                    wake_.wait_for(guard, period, [this] { return stop_; });
                }
                const double spent = threadSeconds();
                std::lock_guard totals(reads_.lock_);
                reads_.samplerSeconds_ = spent;
            });
        }
        ~Sampler() {
            {
                std::lock_guard guard(lock_);
                stop_ = true;
            }
            wake_.notify_all();
            thread_.join();
            reads_.sample(phase_());
        }
        Sampler(const Sampler&) = delete;
        Sampler& operator=(const Sampler&) = delete;

    private:
        PhaseReads& reads_;
        std::function<std::string()> phase_;
        std::mutex lock_;
        std::condition_variable wake_;
        bool stop_ = false;
        std::thread thread_;
    };

private:
    Totals& slot(const std::string& phase) {
        for (auto& [name, t] : phases_)
            if (name == phase) return t;
        return phases_.emplace_back(phase, Totals{}).second;
    }

    mutable std::mutex lock_;
    std::vector<std::pair<std::string, Totals>> phases_;
    std::vector<std::pair<std::string, double>> visits_;
    Totals last_;
    double samplerSeconds_ = 0;
    std::chrono::steady_clock::time_point lastAt_;
};

}  // namespace moorwick::test

#pragma once
// Where the interface thread is while its event loop is kept from running:
// a watcher thread signals it every few milliseconds once the loop's timer
// has been late for a while, and the handler records the stack. The report
// gives each frame as its object file and offset (`addr2line -f -C -e FILE
// OFFSET` names it); a thread that was not running at all (a busy machine)
// answers only when it runs again, with the stack it waited in.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace moorwick::test {

class StallSampler {
public:
    static constexpr int depth = 48;
    static constexpr int capacity = 4096;
    struct Sample {
        int64_t stallStartNs;
        int64_t atNs;
        int frames;
        void* stack[depth];
    };

    explicit StallSampler(int thresholdMs = 25) : thresholdNs_(int64_t{thresholdMs} * 1000000) {
        self() = this;
        target_ = pthread_self();
        void* prime[4];
        backtrace(prime, 4);
        struct sigaction action {};
        action.sa_handler = &StallSampler::onSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGRTMIN + 5, &action, nullptr);
        samples_.resize(capacity);
        lastTick_ = now();
        watcher_ = std::thread([this] { watch(); });
    }
    ~StallSampler() {
        stop_ = true;
        watcher_.join();
        signal(SIGRTMIN + 5, SIG_IGN);
        self() = nullptr;
    }
    // The loop ran (called from the interface thread's timer).
    void tick() { lastTick_ = now(); }
    // Samples only while armed (the loop's timer runs).
    void arm(bool on) {
        lastTick_ = now();
        armed_ = on;
    }

    // Prints the samples of every stall of `reportMs` or more, grouped by stall,
    // its start given in seconds from `originNs`.
    void report(double reportMs, int64_t originNs) const {
        const int count = std::min(used_.load(), capacity);
        std::map<int64_t, std::vector<const Sample*>> stalls;
        for (int i = 0; i < count; ++i) stalls[samples_[i].stallStartNs].push_back(&samples_[i]);
        for (const auto& [start, list] : stalls) {
            const double lengthMs = static_cast<double>(list.back()->atNs - start) / 1e6;
            if (lengthMs + 5 < reportMs) continue;
            std::printf("stall from %.3f s, sampled to %.1f ms, %zu samples\n",
                        static_cast<double>(start - originNs) / 1e9, lengthMs, list.size());
            for (const Sample* s : list) {
                std::printf("  sample at +%.1f ms:", static_cast<double>(s->atNs - start) / 1e6);
                for (int f = 0; f < s->frames; ++f) {
                    Dl_info info{};
                    if (dladdr(s->stack[f], &info) && info.dli_fname)
                        std::printf(" %s+0x%lx", info.dli_fname,
                                    static_cast<unsigned long>(static_cast<char*>(s->stack[f]) -
                                                               static_cast<char*>(info.dli_fbase)));
                    else std::printf(" ?%p", s->stack[f]);
                }
                std::printf("\n");
            }
        }
    }
    static int64_t now() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
    }

private:
    static StallSampler*& self() {
        static StallSampler* current = nullptr;
        return current;
    }
    static void onSignal(int) {
        StallSampler* s = self();
        if (!s) return;
        const int slot = s->used_.fetch_add(1);
        if (slot >= capacity) return;
        Sample& sample = s->samples_[static_cast<size_t>(slot)];
        sample.stallStartNs = s->lastTick_.load();
        sample.atNs = now();
        sample.frames = backtrace(sample.stack, depth);
    }
    void watch() {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            if (armed_ && now() - lastTick_.load() > thresholdNs_) pthread_kill(target_, SIGRTMIN + 5);
        }
    }

    int64_t thresholdNs_;
    pthread_t target_{};
    std::atomic<int64_t> lastTick_{0};
    std::atomic<int> used_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::vector<Sample> samples_;
    std::thread watcher_;
};

}  // namespace moorwick::test

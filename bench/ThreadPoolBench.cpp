// The process thread pool against a plain asio thread pool with the same
// number of workers. Throughput: M producers post N empty items in total as
// fast as they can (items per second until the last has run). Latency: M
// producers each post one item and wait for it to run before the next, so
// the enqueue-to-run time (p50, p99) is not that of a backlog.
//
//   build-*/bench/thread_pool_bench --benchmark_counters_tabular=true
//
// After the runs it prints, per producer count, the ratio of the pool's
// throughput to asio's and of the p50 latencies.

#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"
#include "quillet/system/ThreadPoolFair.h"

namespace {

using Quillet::Ref;
using namespace Quillet::System;

// With one producer this gives 200000 / 64 = 3125 timed items per iteration; the rest are only
// counted.
constexpr int kItems = 200000;
constexpr int kSampleEvery = 64;

// The steady clock never goes back, so the difference of two readings taken on different threads
// is usable as a latency.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Collects latencies from many worker threads without a lock: the atomic counter gives each caller
// its own slot, so no two write the same element. Samples beyond the room are counted but dropped.
// The relaxed counter orders nothing, so a reader must first wait for the recording items through
// another atomic, as both drivers do.
struct Sampler {
    explicit Sampler(size_t room) : latencies(room) {}
    std::vector<int64_t> latencies;
    std::atomic<size_t> used{0};
    void Record(int64_t ns) {
        size_t i = used.fetch_add(1, std::memory_order_relaxed);
        if (i < latencies.size()) latencies[i] = ns;
    }
    // Sorts a copy of the filled slots and takes the element at p * (n - 1), rounded down: for
    // 5000 samples and p = 0.99 that is 4949.01, so index 4949. Gives 0 when nothing was recorded.
    int64_t Percentile(double p) {
        size_t n = std::min(used.load(), latencies.size());
        if (n == 0) return 0;
        std::vector<int64_t> v(latencies.begin(), latencies.begin() + n);
        std::sort(v.begin(), v.end());
        return v[static_cast<size_t>(p * (n - 1))];
    }
};

// The p50 is in microseconds. The latency runs leave itemsPerSecond at 0, so only kinds 0 and 1
// can be compared for throughput.
struct Result {
    double itemsPerSecond = 0;
    double p50 = 0;
};
// Kinds 0 and 1 are the throughput of the pool and of asio, 2 and 3 their latency. The library may
// call a benchmark function several times while it settles the iteration count; each call
// overwrites its entry, so the last one stays.
std::map<std::pair<int, int>, Result> g_results;  // (kind, producers)

// Posts kItems items from producers threads through post and waits for all.
template <class Post>
void Drive(benchmark::State& state, int kind, Post post) {
    int producers = static_cast<int>(state.range(0));
    // Each producer samples its items 0, 64, 128 and so on, which rounds up per producer. Four
    // producers of 50000 items take 782 samples each, 3128 in all, and the room is 3125 + 4 + 1 =
    // 3130.
    Sampler sampler(kItems / kSampleEvery + producers + 1);
    int64_t totalNs = 0;
    for (auto _ : state) {
        std::atomic<int> remaining{kItems};
        // Starting over in each iteration means that the percentiles after the loop describe the
        // last iteration alone, while the rate covers all of them.
        sampler.used.store(0);
        int64_t start = NowNs();
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                // The first kItems % producers threads take one extra item so that the shares add
                // up to kItems. Three producers would get 66667, 66667 and 66666. If the sum fell
                // short, remaining would never reach 0 and the wait below would not end.
                int share = kItems / producers + (p < kItems % producers ? 1 : 0);
                for (int i = 0; i < share; ++i) {
                    if (i % kSampleEvery == 0) {
                        int64_t posted = NowNs();
                        post([&remaining, &sampler, posted] {
                            // The sample must be stored before the count goes down: once remaining
                            // is 0 the driver reads or resets the sampler, and remaining itself
                            // goes out of scope.
                            sampler.Record(NowNs() - posted);
                            remaining.fetch_sub(1, std::memory_order_acq_rel);
                        });
                    } else {
                        post([&remaining] { remaining.fetch_sub(1, std::memory_order_acq_rel); });
                    }
                }
            });
        }
        // The join only proves that everything was posted. Items may still be queued and hold
        // references to remaining and sampler, hence the second wait on the count.
        for (auto& t : threads) t.join();
        while (remaining.load(std::memory_order_acquire) > 0) std::this_thread::yield();
        totalNs += NowNs() - start;
    }
    double seconds = totalNs / 1e9;
    // Ten iterations that take 0.5 s together give 200000 * 10 / 0.5 = 4,000,000 items per second.
    double rate = static_cast<double>(kItems) * state.iterations() / seconds;
    state.counters["items/s"] = rate;
    // Under a flood this is mostly the time spent behind the backlog.
    state.counters["backlog_p50_us"] = sampler.Percentile(0.5) / 1000.0;
    g_results[{kind, producers}] = Result{rate, sampler.Percentile(0.5) / 1000.0};
}

// Each producer posts one item at a time and waits until it has run.
template <class Post>
void DriveLatency(benchmark::State& state, int kind, Post post) {
    constexpr int kRoundTrips = 5000;
    int producers = static_cast<int>(state.range(0));
    // One slot for each post, 20000 for four producers, so no sample is dropped.
    Sampler sampler(static_cast<size_t>(kRoundTrips) * producers);
    for (auto _ : state) {
        sampler.used.store(0);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                // Lives on the producer's stack and is captured by reference; the spin below keeps
                // it alive until the item has made its last access to it.
                std::atomic<bool> ran{false};
                for (int i = 0; i < kRoundTrips; ++i) {
                    // Has to come before the post, or it could wipe out the item's true and leave
                    // the producer spinning forever.
                    ran.store(false, std::memory_order_relaxed);
                    int64_t posted = NowNs();
                    post([&ran, &sampler, posted] {
                        sampler.Record(NowNs() - posted);
                        ran.store(true, std::memory_order_release);
                    });
                    // Spins without yielding, so each producer keeps a core busy while its item is
                    // under way.
                    while (!ran.load(std::memory_order_acquire)) {
                    }
                }
            });
        }
        // No count of open items is needed here, since a producer ends only after its last item
        // has run.
        for (auto& t : threads) t.join();
    }
    state.counters["p50_us"] = sampler.Percentile(0.5) / 1000.0;
    state.counters["p99_us"] = sampler.Percentile(0.99) / 1000.0;
    g_results[{kind, producers}] = Result{0, sampler.Percentile(0.5) / 1000.0};
}

// Made on first use and never deleted, so no static destructor touches it at exit; main shuts it
// down explicitly.
Ref<ThreadPool>& Pool() {
    static Ref<ThreadPool>* pool = [] {
        // Keep the pool's info lines out of the measurement.
        Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Warning);
        auto* made = new Ref<ThreadPool>();
        CreateThreadPoolFair(nullptr, *made);
        return made;
    }();
    return *pool;
}

int PoolWorkers() {
    auto* fair = dynamic_cast<ThreadPoolFair*>(Pool().GetPtr());
    return fair->GetMaxWorkers();
}

void BM_ThreadPoolFair(benchmark::State& state) {
    WorkQueue* queue = Pool()->GetLongTaskQueue();
    Drive(state, 0, [queue](auto&& f) { queue->Enqueue(std::forward<decltype(f)>(f)); });
}

void BM_AsioThreadPool(benchmark::State& state) {
    // Built outside the timed loop, so starting its threads is not measured. Asking for the worker
    // count also creates the process pool if it does not exist yet.
    boost::asio::thread_pool pool(PoolWorkers());
    Drive(state, 1, [&pool](auto&& f) { boost::asio::post(pool, std::forward<decltype(f)>(f)); });
    pool.join();
}

void BM_ThreadPoolFairLatency(benchmark::State& state) {
    WorkQueue* queue = Pool()->GetLongTaskQueue();
    DriveLatency(state, 2, [queue](auto&& f) { queue->Enqueue(std::forward<decltype(f)>(f)); });
}

void BM_AsioThreadPoolLatency(benchmark::State& state) {
    boost::asio::thread_pool pool(PoolWorkers());
    DriveLatency(state, 3,
                 [&pool](auto&& f) { boost::asio::post(pool, std::forward<decltype(f)>(f)); });
    pool.join();
}

// The work runs on other threads, so wall time, not the calling thread's CPU time, has to decide
// the iteration count. The arguments are producer counts and must match the list in main, which
// looks the results up by them.
BENCHMARK(BM_ThreadPoolFair)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioThreadPool)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadPoolFairLatency)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioThreadPoolLatency)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int producers : {1, 4}) {
        auto pool = g_results.find({0, producers});
        auto asio = g_results.find({1, producers});
        // A benchmark filter can leave either side out, and then there is no ratio to print.
        if (pool == g_results.end() || asio == g_results.end()) continue;
        auto poolLatency = g_results.find({2, producers});
        auto asioLatency = g_results.find({3, producers});
        double latencyRatio = 0;
        if (poolLatency != g_results.end() && asioLatency != g_results.end() &&
            asioLatency->second.p50 > 0) {
            // Below 1 the pool is faster: 4 us against 5 us gives 0.80. The ratio stays 0 when a
            // latency run is absent.
            latencyRatio = poolLatency->second.p50 / asioLatency->second.p50;
        }
        std::printf("producers %d: throughput pool/asio %.2f, p50 latency pool/asio %.2f%s\n",
                    producers, pool->second.itemsPerSecond / asio->second.itemsPerSecond,
                    latencyRatio, producers == 1 ? " (goal at most 1.00, throughput kept)" : "");
    }
    Pool()->Shutdown();
    Pool()->WaitForThreads(5000000);
    return 0;
}

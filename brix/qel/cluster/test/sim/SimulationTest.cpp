// The seeded simulation (Simulation.h): a few hundred seeds in every run, a
// replay of one seed, any number of seeds in the long mode, and the check
// that one seed gives one trace, in this process and in another.
//
//   QEL_SIM_SEED=n [QEL_SIM_TRACE=1]  Simulation.Replay runs seed n (and
//                                      prints its trace)
//   QEL_SIM_SEEDS=n [QEL_SIM_FIRST_SEED=f]  Simulation.Long runs n seeds from f

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <string>

#include "brix/qel/cluster/test/sim/Simulation.h"

namespace {

std::string Hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// The last lines of a trace, where a break shows.
std::string Tail(const std::string& trace, size_t lines) {
    size_t at = trace.size();
    for (size_t seen = 0; at > 0 && seen <= lines; --at)
        if (trace[at - 1] == '\n') ++seen;
    return trace.substr(at);
}

std::optional<uint64_t> FromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

// Runs one seed; a break fails the test with the command that replays it.
Sim::Outcome RunSeed(uint64_t seed) {
    Sim::Outcome outcome = Sim::Simulation(seed).Run();
    std::cout << "seed " << seed << " digest " << Hex(outcome.digest) << "\n";
    if (outcome.broken)
        ADD_FAILURE() << "seed " << seed << " broke " << outcome.broke
                      << "\nreplay: " << Sim::ReplayCommand(seed) << "\nthe trace's end:\n"
                      << Tail(outcome.trace, 40);
    return outcome;
}

constexpr uint64_t kSeedsPerShard = 64;
constexpr int kShards = 8;

// Eight shards of 64 seeds, so that ctest runs them side by side.
class Seeds : public ::testing::TestWithParam<int> {};

TEST_P(Seeds, KeepThePromises) {
    const uint64_t first = static_cast<uint64_t>(GetParam()) * kSeedsPerShard + 1;
    for (uint64_t seed = first; seed < first + kSeedsPerShard; ++seed) RunSeed(seed);
}

INSTANTIATE_TEST_SUITE_P(Simulation, Seeds, ::testing::Range(0, kShards));

TEST(Simulation, Replay) {
    const std::optional<uint64_t> seed = FromEnvironment("QEL_SIM_SEED");
    if (!seed) GTEST_SKIP() << "QEL_SIM_SEED names the seed to replay";
    const Sim::Outcome outcome = RunSeed(*seed);
    if (FromEnvironment("QEL_SIM_TRACE").value_or(0)) std::cout << outcome.trace;
}

TEST(Simulation, Long) {
    const std::optional<uint64_t> count = FromEnvironment("QEL_SIM_SEEDS");
    if (!count) GTEST_SKIP() << "QEL_SIM_SEEDS sets how many seeds to run";
    const uint64_t first = FromEnvironment("QEL_SIM_FIRST_SEED").value_or(1);
    const auto started = std::chrono::steady_clock::now();
    uint64_t broken = 0;
    for (uint64_t seed = first; seed < first + *count; ++seed) broken += RunSeed(seed).broken;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << *count << " seeds, " << broken << " broken, " << *count / seconds
              << " seeds a second on one thread\n";
}

// The same seed twice in this process, and once in a fresh one, gives the
// same trace; other seeds give other ones.
TEST(Simulation, OneSeedGivesOneTrace) {
    const uint64_t seeds[] = {3, 17, 40, 77};
    std::set<uint64_t> digests;
    for (uint64_t seed : seeds) {
        const Sim::Outcome first = Sim::Simulation(seed).Run();
        const Sim::Outcome second = Sim::Simulation(seed).Run();
        EXPECT_EQ(first.trace, second.trace) << "seed " << seed;
        EXPECT_EQ(first.digest, second.digest) << "seed " << seed;
        digests.insert(first.digest);
    }
    EXPECT_EQ(std::size(seeds), digests.size());

    const uint64_t seed = seeds[1];
    const std::string command = Sim::ReplayCommand(seed) + " 2>&1";
    FILE* replay = popen(command.c_str(), "r");
    ASSERT_NE(replay, nullptr);
    std::string printed;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, replay)) > 0;) printed.append(buffer, n);
    EXPECT_EQ(0, pclose(replay)) << printed;
    const std::string digest = Hex(Sim::Simulation(seed).Run().digest);
    EXPECT_NE(std::string::npos, printed.find("seed " + std::to_string(seed) + " digest " + digest))
        << printed;
}

}  // namespace

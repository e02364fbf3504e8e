// The cost of one log line. Each case logs a typical record of three string
// arguments (placement's recommendation line, "SPE recommendation for VM %1
// is host %2 (Modified overallLoad for the host is %3)") from one module
// logger, on 1 and 4 threads, and prints the best round's lines per second
// and nanoseconds per line (wall time over all threads' lines):
//   file      a root logger over a rolling log file, as the agent writes
//   ring      the default logger before logging is configured (its early
//             ring), which is where the placement benchmark's lines go
//   filtered  a call at a level the logger and its writers do not admit
//
//   build/bench/logger_bench [rounds] [lines per thread] [case]
//
// A case name (file, ring or filtered) runs that case alone, for profiles.
//
// The files go to a directory under /tmp that is removed at the end.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quillet/system/File.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/RolloverLogWriter.h"

namespace {

using Quillet::Ref;
using namespace Quillet::Service;

void LogLines(Logger* logger, int32_t level, int lines) {
    std::vector<std::string> vms;
    for (int i = 0; i < 1000; ++i) vms.push_back("vm-" + std::to_string(1000 + i));
    const std::string host = "host-17.example";
    const std::string load = "13.437";
    for (int i = 0; i < lines; ++i) {
        Log(logger, level,
            "SPE recommendation for VM %1 is host %2 (Modified overallLoad for the host is %3)",
            vms[i % 1000], host, load);
    }
}

// Best wall time of rounds, in ns per line.
double Run(Logger* logger, int32_t level, int threads, int lines, int rounds) {
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) workers.emplace_back(LogLines, logger, level, lines);
        for (auto& w : workers) w.join();
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                             start)
                        .count() /
                    (static_cast<double>(lines) * threads);
        if (r == 0 || ns < best) best = ns;
    }
    return best;
}

void Report(const char* name, int threads, double ns) {
    std::printf("%-9s %2d thread%s  %10.0f lines/s  %8.1f ns/line\n", name, threads,
                threads == 1 ? " " : "s", 1e9 / ns, ns);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    int lines = argc > 2 ? std::atoi(argv[2]) : 200000;
    std::string only = argc > 3 ? argv[3] : "";
    if (rounds < 1 || lines < 1) {
        std::fprintf(stderr, "usage: %s [rounds] [lines per thread]\n", argv[0]);
        return 2;
    }
    char dirTemplate[] = "/tmp/qelTestLoggerBench.XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = dirTemplate;
    int status = 0;
    try {
        Quillet::System::RegisterFileCreators();
        SetComponentName("qel");
        // Files of 64 MiB, two kept: the bench rolls as the agent does.
        Ref<Quillet::Writer> file;
        Quillet::System::CreateRolloverLogWriter(dir, "bench", 64 << 20, 2, nullptr, nullptr,
                                                 "", false, -1, file);
        Ref<LogWriter> writer;
        CreateLogWriter(writer, file.GetPtr(), Level::Info);
        Ref<Logger> root;
        CreateRootLogger(root, {{"file", writer}}, "Root");
        root->SetLevel(Level::Info);
        Ref<Logger> module;
        CreateLogger(module, root.GetPtr(), "Placement");

        Ref<Logger> early;
        CreateLogger(early, "Placement");

        struct Case {
            const char* name;
            Logger* logger;
            int32_t level;
        } cases[] = {{"file", module.GetPtr(), Level::Info},
                     {"ring", early.GetPtr(), Level::Info},
                     {"filtered", module.GetPtr(), Level::Verbose}};
        for (int threads : {1, 4}) {
            for (const Case& c : cases) {
                if (!only.empty() && only != c.name) continue;
                Report(c.name, threads, Run(c.logger, c.level, threads, lines, rounds));
            }
        }
        root->Close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}

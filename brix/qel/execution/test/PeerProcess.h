#pragma once
// The output of a peer program that a test runs beside it.

#include <cstdio>
#include <string>

namespace ExecutionTest {

// Everything the peer printed, once it has ended; empty without a peer.
inline std::string ReadAndClose(FILE* pipe) {
    std::string out;
    if (!pipe) return out;
    char buffer[512];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline std::string RunPeer(const std::string& command) {
    return ReadAndClose(::popen(command.c_str(), "r"));
}

}  // namespace ExecutionTest

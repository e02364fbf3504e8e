#pragma once
// Runs a check in a forked child, for anything that changes process-wide
// state (credentials, mounts, environment). The child reports a failure as
// text; an empty text is success. The check may allocate and lock: call it
// only while the process runs no other thread, since a forked child can find
// a lock another thread held taken for ever.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace QelTest {

inline std::string RunInChild(const std::function<std::string()>& check) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        try {
            report = check();
        } catch (const std::exception& e) {
            report = std::string("exception: ") + e.what();
        } catch (...) {
            report = "unknown exception";
        }
        size_t at = 0;
        while (at < report.size()) {
            ssize_t n = ::write(fds[1], report.data() + at, report.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        report.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report += "\nchild ended abnormally, status " + std::to_string(status);
    }
    return report;
}

}  // namespace QelTest

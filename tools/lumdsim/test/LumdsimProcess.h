#pragma once
// A lumdsim child for tests: its host certificate in a directory of the
// test's own, its ports from the ready line, its control interface through
// curl. It can be stopped and started again on the same SOAP port. It ends
// with the thread that started it, also when the test process is killed: start
// it from one that outlives it (the test's main thread).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bindings/zund/zund.h"

namespace LumdsimTest {

inline std::string Run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char line[4096];
    while (pipe && std::fgets(line, sizeof line, pipe)) output += line;
    if (pipe) ::pclose(pipe);
    return output;
}

// A self-signed certificate for localhost as cert and key.
inline void MakeCertificate(const std::filesystem::path& cert,
                            const std::filesystem::path& key) {
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + key.string() +
        " -out " + cert.string() +
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
}

class LumdsimProcess {
  public:
    // Serves the certificate directory/host.pem and the datastore
    // directory/volumes/ds1; extra arguments go to lumdsim as given.
    explicit LumdsimProcess(const std::filesystem::path& directory,
                            std::vector<std::string> extra = {})
        : _directory(directory), _extra(std::move(extra)) {
        cert = directory / "host.pem";
        key = directory / "host.key";
        if (!std::filesystem::exists(cert)) MakeCertificate(cert, key);
        std::filesystem::create_directories(directory / "volumes" / "ds1");
        std::filesystem::create_directories(directory / "logs");
        std::filesystem::create_directories(directory / "tickets");
        StartOnDrawnPort();
    }
    ~LumdsimProcess() { Stop(); }

    // Starts it on port (0: one the system chooses).
    void Start(uint16_t port) {
        int out[2];
        if (::pipe(out) != 0) return;
        std::vector<std::string> args = {LUMDSIM_PROGRAM,
                                         "--cert",
                                         cert.string(),
                                         "--key",
                                         key.string(),
                                         "--port",
                                         std::to_string(port),
                                         "--volumes",
                                         (_directory / "volumes").string(),
                                         "--log-dir",
                                         (_directory / "logs").string(),
                                         "--ticket-dir",
                                         (_directory / "tickets").string()};
        args.insert(args.end(), _extra.begin(), _extra.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            // A parent that died before the request was made is not seen by it.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(127);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execv(LUMDSIM_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fields.clear();
        FILE* ready = ::fdopen(out[0], "r");
        char line[1024] = {};
        if (ready && std::fgets(line, sizeof line, ready)) {
            std::istringstream words(line);
            std::string word;
            while (words >> word) {
                const size_t eq = word.find('=');
                if (eq != std::string::npos)
                    fields[word.substr(0, eq)] = word.substr(eq + 1);
            }
        }
        if (ready) std::fclose(ready);
    }
    // Starts it on a SOAP port drawn below the ranges the system hands out
    // for outgoing connections (32768 on) and FreePort draws from (20000 on):
    // a test that stops it and starts it again on the same port would
    // otherwise find that port taken by a connection of a test beside it.
    void StartOnDrawnPort() {
        static std::mt19937 draw{std::random_device{}()};
        static std::mutex drawing;
        for (int attempt = 0; attempt < 16; ++attempt) {
            uint16_t port;
            {
                std::lock_guard<std::mutex> hold(drawing);
                port = static_cast<uint16_t>(std::uniform_int_distribution<int>(12000, 19999)(draw));
            }
            Start(port);
            if (Port("sdk") == port)
                return;
            Stop(SIGKILL);
        }
        Start(0);
    }
    void Stop(int signal = SIGTERM) {
        if (pid > 0) {
            ::kill(pid, signal);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    uint16_t Port(const char* name) const {
        auto it = fields.find(name);
        return it == fields.end() ? 0 : static_cast<uint16_t>(std::stoi(it->second));
    }
    // A control request; the answer's body.
    std::string Control(const std::string& route, const std::string& json) const {
        return Run("curl -s -X POST -d '" + json +
                   "' http://127.0.0.1:" + std::to_string(Port("control")) + route);
    }
    std::string State() const {
        return Run("curl -s http://127.0.0.1:" + std::to_string(Port("control")) +
                   "/state");
    }

    std::filesystem::path cert;
    std::filesystem::path key;
    pid_t pid = -1;
    std::map<std::string, std::string> fields;

  private:
    std::filesystem::path _directory;
    std::vector<std::string> _extra;
};

// A task's info once lumdsim has ended the task (its tasks run after the
// call that made them), read through read (info out), for ten seconds at
// most; whatever was read last otherwise.
template <class Read>
Quillet::Ref<Zund::TaskInfo> EndedTaskInfo(Read read) {
    Quillet::Ref<Zund::TaskInfo> info;
    for (int i = 0; i < 1000; ++i) {
        read(info);
        if (info && info->state != Zund::TaskInfo_::State::queued &&
            info->state != Zund::TaskInfo_::State::running)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return info;
}

}  // namespace LumdsimTest

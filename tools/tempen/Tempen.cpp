// The runtime-state entry points over the configuration files' locks: a
// connection to a VM succeeds while another process holds the exclusive
// flock on its configuration file, and breaks (with an error, once) at the
// first poll pass that finds the lock free.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "brix/qel/inventory/hal/TempenAbi.h"

namespace {

using namespace TempenAbi;

struct Offline {
    std::string path;
};

struct Online {
    std::string path;
    bool connected = false;
    bool reported = false;
    Callback disconnect = nullptr;
    void* disconnectData = nullptr;
};

std::mutex g_lock;
std::vector<Online*> g_onlines;

// Whether some other open file description holds the file's lock.
bool Running(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) {
        ::flock(fd, LOCK_UN);
        error = "The VM of " + path + " is not running";
    }
    ::close(fd);
    return held;
}

void ReleasePoll(PollObject* poll) {
    delete poll;
}

}  // namespace

extern "C" {

void* TesselPoll_InitAndAlloc() {
    return new PollObject{nullptr, &ReleasePoll};
}

int32_t TesselPoll_Wait(void*, int32_t) {
    return 0;
}

// One pass: every watched connection whose VM stopped breaks with an error.
void Poll_Loop(int32_t, int32_t, int32_t) {
    std::vector<std::pair<Online*, std::string>> broken;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        for (Online* online : g_onlines) {
            std::string error;
            if (!online->connected || online->reported || Running(online->path, error))
                continue;
            online->connected = false;
            online->reported = true;
            if (online->disconnect) broken.emplace_back(online, error);
        }
    }
    // Outside the lock: the callback may release its connection.
    for (auto& [online, error] : broken)
        online->disconnect(online->disconnectData, kError, error.c_str());
}

void* TempenOffline_Alloc() {
    return new Offline();
}

bool TempenOffline_Init(void* offline, int32_t, const char*, const char* path, int32_t,
                        int32_t, int32_t, int32_t) {
    if (!offline || !path || !*path) return false;
    static_cast<Offline*>(offline)->path = path;
    return true;
}

void* TempenOnline_InitNewEx(void* pollContext, void* offline, int32_t) {
    if (!pollContext || !offline) return nullptr;
    auto* online = new Online();
    online->path = static_cast<Offline*>(offline)->path;
    delete static_cast<Offline*>(offline);  // the connection owns what it needs
    std::lock_guard<std::mutex> hold(g_lock);
    g_onlines.push_back(online);
    return online;
}

void TempenOnline_ConnectOnlineLocal(void* handle, Callback connected, void* data,
                                     const char*) {
    auto* online = static_cast<Online*>(handle);
    std::string error;
    const bool running = Running(online->path, error);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        online->connected = running;
    }
    if (connected) connected(data, running ? kDone : kError, running ? "" : error.c_str());
}

void TempenOnline_Release(void* handle) {
    auto* online = static_cast<Online*>(handle);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_onlines.erase(std::remove(g_onlines.begin(), g_onlines.end(), online),
                        g_onlines.end());
    }
    delete online;
}

bool TempenOnline_IsConnected(void* handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    return static_cast<Online*>(handle)->connected;
}

int32_t TempenOnline_GetState(void* handle) {
    return TempenOnline_IsConnected(handle) ? 1 : 0;
}

bool TempenOnline_SetDisconnectCb(void* handle, Callback disconnect, void* data) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto* online = static_cast<Online*>(handle);
    online->disconnect = disconnect;
    online->disconnectData = data;
    return true;
}

}  // extern "C"

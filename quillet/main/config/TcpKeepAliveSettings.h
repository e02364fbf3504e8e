#pragma once
// TCP keep-alive parameters of the process: one record for sockets that
// connect out, one for sockets that a listener accepts. Filled once while
// the application starts, before any socket exists; sockets only read them.

#include <cstdint>

#include "quillet/main/config/Config.h"

namespace Quillet::Service {

struct TcpKeepAliveSettings {
    bool isEnabled = false;
    int64_t idleTime = 0;   // before the first probe, microseconds
    int64_t probeTime = 0;  // between probes, microseconds
    int32_t probeCount = 0;
};

extern TcpKeepAliveSettings ClientKeepAliveSettings;
extern TcpKeepAliveSettings ServerKeepAliveSettings;

// Reads "isEnabled", "idleTimeSec", "probeTimeSec" and "probeCount" from the
// section (an absent key leaves its field alone) and turns the two times into
// microseconds; a time too large for that raises NumberRangeException.
void ReadTcpKeepAliveSettings(Config::View* section, TcpKeepAliveSettings& settings);

// For "quillet/tcpKeepAlive/clientSocket" and ".../serverSocket" that exist,
// replaces the matching process-wide record by one read from zero.
void LoadTcpKeepAliveSettings(Config::View* root);

}  // namespace Quillet::Service

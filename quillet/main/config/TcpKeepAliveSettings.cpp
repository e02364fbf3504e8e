#include "quillet/main/config/TcpKeepAliveSettings.h"

#include "quillet/system/Exception.h"

namespace Quillet::Service {

TcpKeepAliveSettings ClientKeepAliveSettings;
TcpKeepAliveSettings ServerKeepAliveSettings;

namespace {

int64_t SecondsToMicroseconds(int64_t seconds) {
    int64_t us;
    if (__builtin_mul_overflow(seconds, int64_t{1000000}, &us))
        throw NumberRangeException("Config Value out of range");
    return us;
}

void LoadSection(Config::View* root, const char* path, TcpKeepAliveSettings& target) {
    Ref<Config::View> section;
    if (!root->GetView(path, section)) return;
    TcpKeepAliveSettings settings;
    ReadTcpKeepAliveSettings(section.GetPtr(), settings);
    target = settings;
}

}  // namespace

void ReadTcpKeepAliveSettings(Config::View* section, TcpKeepAliveSettings& settings) {
    section->GetBool("isEnabled", settings.isEnabled);
    section->GetInt64("idleTimeSec", settings.idleTime);
    section->GetInt64("probeTimeSec", settings.probeTime);
    section->GetInt("probeCount", settings.probeCount);
    settings.idleTime = SecondsToMicroseconds(settings.idleTime);
    settings.probeTime = SecondsToMicroseconds(settings.probeTime);
}

void LoadTcpKeepAliveSettings(Config::View* root) {
    LoadSection(root, "quillet/tcpKeepAlive/clientSocket", ClientKeepAliveSettings);
    LoadSection(root, "quillet/tcpKeepAlive/serverSocket", ServerKeepAliveSettings);
}

}  // namespace Quillet::Service

#pragma once
// The agent's fixed paths, the product identity, and the two process-wide
// flags that the signal handler and early initialisation set.

#include <string>

// Set to 1 by SIGUSR2; the service object polls and clears it.
extern volatile unsigned char QelDumpRequested;
// Set to 1 when the simulator marker file exists.
extern unsigned char QelSimulatorMode;

extern const char kQelProductName[];  // "Tolvex Qelvar Availability Agent"
// The version, a blank, "build-" and the build number.
std::string QelVersionText();

namespace QelPaths {

constexpr const char* kPidFile = "/var/run/tolvex/tolvex-qel.PID";
constexpr const char* kVellumkitLibrary = "/lib64/libvellumkitc.so";
constexpr const char* kConfigDirectory = "/etc/opt/tolvex/qel";
constexpr const char* kSimulatorMarker = "/etc/tolvex/lumd/mockupKorvHost.txt";

std::string GetInstallDirectory();  // "/opt/tolvex/qel/qel/"
// Stored with a trailing '/' added when it lacks one (an empty one stays).
void SetConfigDirectory(const std::string& directory);
std::string GetConfigDirectory();
// The configuration directory followed by the name.
std::string GetConfigPath(const std::string& fileName);
std::string GetSystemConfigPath(const std::string& name);  // "/etc/tolvex/" + name
// "log.directory" once the App is initialised and it is set; before that,
// the core library's default log path for "qel".
std::string GetLogDirectory();

}  // namespace QelPaths

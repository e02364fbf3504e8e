#pragma once
// What the process asks of its host: the kind of kernel, the host's name and
// identifiers, the executable's path, process liveness and a monotonic clock.

#include <sys/types.h>

#include <cstdint>

// True when uname names the hypervisor kernel; computed once.
bool Hostinfo_IsZukernel();
// CLOCK_MONOTONIC in nanoseconds.
uint64_t Hostinfo_SystemTimerNS();
// privilege 0: read /proc/self/exe as root (effective id raised for the call);
// 1: as the caller. A new string or null.
char* Hostinfo_GetModulePath(uint32_t privilege);
// The file of the loaded object holding address, or null.
char* Hostinfo_GetLibraryPath(void* address);
// 1 alive (also when not ours to signal), 0 gone, 2 cannot tell.
int Hostinfo_ProcessIsAlive(pid_t pid);
// The canonical host name, or null.
char* Hostinfo_HostName();
// The host-name hash and the hardware id, each computed once per process.
void Hostinfo_MachineID(uint32_t* hostNameHash, uint64_t* hostHardwareID);

// The hardware id of an interface list, for tests: name and 6-byte address of
// each interface in index order, with whether it is loopback and whether a
// physical device backs it. The eth0..eth7 names come first; then the first
// device-backed interface; then any other with a non-zero address. 0 for none.
struct HostinfoInterface {
    const char* name;
    uint8_t address[6];
    bool loopback;
    bool physical;
};
uint64_t HostinfoPickHardwareID(const HostinfoInterface* interfaces, size_t count);

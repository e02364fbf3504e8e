#pragma once
// Hosts that run the hypervisor kernel create child processes through the
// kernel's user library and signal single processes instead of groups. On
// Linux these branches are off; tests switch them on and point the library
// path at the project's own launch helper.

#include <string>

namespace Quillet::System {

// Hostinfo_IsZukernel, unless a test forced the answer.
bool IsZukernelHost();
// -1 asks the host again, 0 forces off, 1 forces on.
void ForceZukernelHost(int state);

inline constexpr const char* ZukuserDefaultPath = "/lib64/libzukuser.so.0";
// The user library loaded for launches; ZukuserDefaultPath unless set.
std::string GetZukuserLibraryPath();
void SetZukuserLibraryPath(const std::string& path);

}  // namespace Quillet::System

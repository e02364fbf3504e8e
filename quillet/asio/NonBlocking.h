#pragma once
// Switching a descriptor's non-blocking mode for the stream layer. FIONBIO
// is tried first; a descriptor that rejects it with ENOTTY is switched with
// fcntl instead. This is the stream layer's own call, not a replacement of
// the C library's ioctl: only the layer's own code goes through it.

#include <cstdint>

namespace Quillet::System {

using IoctlFunction = int (*)(int descriptor, unsigned long request, void* argument);

// ioctl through next (the C library's by default), with the FIONBIO
// fallback: -1 and ENOTTY when the fallback fails too, so callers see what
// the first call reported; every other result and errno passes unchanged.
int IoctlWithFallback(int descriptor, unsigned long request, void* argument,
                      IoctlFunction next = nullptr);

// FIONBIO with the fallback; 0 on success, else -1 and errno.
int SetNonBlocking(int descriptor, bool on);

}  // namespace Quillet::System

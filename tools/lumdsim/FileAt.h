#pragma once
// Positioned reads and writes of a whole buffer, going on past short counts
// and interrupted calls: the files lumdsim shares with other hosts (the
// heartbeat region, a VM's configuration) are read and written in place.

#include <sys/types.h>

#include <cstddef>

namespace Lumdsim {

// Up to size bytes from at; got is less only at the file's end. 0 or an
// errno value.
int ReadAt(int fd, void* buffer, size_t size, off_t at, size_t& got);
// All size bytes at at: 0 or an errno value.
int WriteAt(int fd, const void* buffer, size_t size, off_t at);

}  // namespace Lumdsim

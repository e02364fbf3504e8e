#pragma once
// Blocks of the large fixed buffers every request takes (its head buffer,
// its response buffer): each thread keeps a few of the last ones released,
// so that a request does not go through the allocator's slow path for them.

#include <cstddef>
#include <memory>

namespace Quillet::Http {

struct SpareBlockDeleter {
    size_t size = 0;
    void operator()(char* block) const;
};

using SpareBlockPtr = std::unique_ptr<char[], SpareBlockDeleter>;

// Uninitialised, as new char[size].
SpareBlockPtr TakeBlock(size_t size);

}  // namespace Quillet::Http

/*
 * Reuses released char blocks per thread: the deleter offers a block to the store of the thread it
 * runs on, and TakeBlock asks that store before it allocates. A store belongs to one thread, so no
 * lock is needed.
 */
#include "quillet/http/SpareBlock.h"

namespace Quillet::Http {

namespace {

class SpareBlocks {
  public:
    static constexpr int Capacity = 8;

    // A block released later in the thread's exit is freed at once.
    ~SpareBlocks() {
        for (int i = 0; i < _count; ++i) delete[] _blocks[i].block;
        _count = 0;
        _closed = true;
    }

    char* Take(size_t size) {
        // Newest first, and an exact size only; the last entry fills the gap, so order is not
        // kept.
        for (int i = _count - 1; i >= 0; --i) {
            if (_blocks[i].size != size) continue;
            char* block = _blocks[i].block;
            _blocks[i] = _blocks[--_count];
            return block;
        }
        return nullptr;
    }

    bool Keep(char* block, size_t size) {
        if (_closed || _count == Capacity) return false;
        _blocks[_count++] = {size, block};
        return true;
    }

  private:
    struct Entry {
        size_t size;
        char* block;
    };
    Entry _blocks[Capacity];
    int _count = 0;
    bool _closed = false;
};

thread_local SpareBlocks t_spare;

}  // namespace

void SpareBlockDeleter::operator()(char* block) const {
    // A full or closed store refuses the block, which is then freed here.
    if (block && !t_spare.Keep(block, size)) delete[] block;
}

SpareBlockPtr TakeBlock(size_t size) {
    char* block = t_spare.Take(size);
    return SpareBlockPtr(block ? block : new char[size], SpareBlockDeleter{size});
}

}  // namespace Quillet::Http

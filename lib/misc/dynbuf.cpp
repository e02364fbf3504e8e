#include "lib/misc/dynbuf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kFirstStep = 128;
constexpr size_t kDoublingLimit = 256 * 1024;

}  // namespace

void DynBuf_Init(DynBuf* b) {
    b->data = nullptr;
    b->size = 0;
    b->allocated = 0;
}

void DynBuf_Attach(DynBuf* b, size_t capacity, void* data) {
    b->data = static_cast<char*>(data);
    b->size = 0;
    b->allocated = capacity;
}

void DynBuf_Destroy(DynBuf* b) {
    int saved = errno;
    std::free(b->data);
    errno = saved;
    DynBuf_Init(b);
}

void* DynBuf_Detach(DynBuf* b) {
    void* data = b->data;
    b->data = nullptr;
    b->allocated = 0;
    return data;
}

bool DynBuf_Enlarge(DynBuf* b, size_t minimum) {
    size_t step;
    if (b->allocated == 0) {
        step = kFirstStep;
    } else if (b->allocated < kDoublingLimit) {
        step = b->allocated * 2;
    } else {
        step = b->allocated + kDoublingLimit;
        if (step < b->allocated) return false;
    }
    size_t newSize = step > minimum ? step : minimum;
    void* p = std::realloc(b->data, newSize);
    if (p == nullptr) return false;
    b->data = static_cast<char*>(p);
    b->allocated = newSize;
    return true;
}

bool DynBuf_Append(DynBuf* b, const void* bytes, size_t length) {
    if (length == 0) return true;
    size_t needed = b->size + length;
    if (needed < b->size) return false;
    if (needed > b->allocated && !DynBuf_Enlarge(b, needed)) return false;
    std::memcpy(b->data + b->size, bytes, length);
    b->size = needed;
    return true;
}

bool DynBuf_Trim(DynBuf* b) {
    if (b->size == b->allocated) return true;
    if (b->size == 0) {
        std::free(b->data);
        b->data = nullptr;
        b->allocated = 0;
        return true;
    }
    void* p = std::realloc(b->data, b->size);
    if (p == nullptr) return false;
    b->data = static_cast<char*>(p);
    b->allocated = b->size;
    return true;
}

#pragma once
// A growable byte buffer. An empty buffer has data, size and capacity zero.

#include <cstddef>

struct DynBuf {
    char* data;
    size_t size;       // bytes in use
    size_t allocated;  // capacity
};

void DynBuf_Init(DynBuf* b);
// Takes over storage of the given capacity (allocated with malloc), size 0.
void DynBuf_Attach(DynBuf* b, size_t capacity, void* data);
void DynBuf_Destroy(DynBuf* b);
// Hands the storage to the caller (to free) and leaves the buffer without any.
void* DynBuf_Detach(DynBuf* b);
// Reallocates to the larger of the growth step and minimum; false (buffer
// unchanged) on overflow or allocation failure.
bool DynBuf_Enlarge(DynBuf* b, size_t minimum);
bool DynBuf_Append(DynBuf* b, const void* bytes, size_t length);
// Shrinks the storage to exactly the size in use.
bool DynBuf_Trim(DynBuf* b);

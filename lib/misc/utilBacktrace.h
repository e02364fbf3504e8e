#pragma once
// Call stacks of the calling thread: as return addresses, as text lines with
// registers and symbols, and as a compact record that names each frame by
// module and offset so that it can be symbolised later on another machine.
// Nothing here allocates, so that crash handlers can use it.
//
// Compact record (little-endian), base64-encoded between "[context]" and
// "[/context]", at most 640 bytes before encoding:
//   u32 magic 0x01BBAACC, u16 format 0x0251, u32 product, u32 build,
//   u8 frame count (at most 64), the name with its NUL, then per frame:
//   u8 module index (0x80: the offset takes 4 bytes, else 3), the offset from
//   the module's load address, and, at a module's first frame, the last
//   component of its path with its NUL. An address in no loaded object is
//   given as its low 32 bits in a module of its own with an empty name.

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t UTIL_BACKTRACE_CONTEXT_MAGIC = 0x01BBAACC;
inline constexpr uint16_t UTIL_BACKTRACE_CONTEXT_FORMAT = 0x0251;
inline constexpr size_t UTIL_BACKTRACE_CONTEXT_MAX_RECORD = 640;
inline constexpr size_t UTIL_BACKTRACE_CONTEXT_MAX_FRAMES = 64;
inline constexpr size_t UTIL_BACKTRACE_CONTEXT_MIN_BUFFER = 1024;

// Placement by the dynamic loader; false when address belongs to no loaded
// object. symbolAddress and symbolName may be null.
bool Util_DescribeAddress(const void* address, uintptr_t* moduleBase, const char** modulePath,
                          uintptr_t* symbolAddress, const char** symbolName);

// Return addresses of the current stack, the first skip dropped, at most
// maximum stored into array; a 0 entry follows when fewer were stored. With
// the system library's walk (at most 100 frames with a skip) or the unwinder
// (at most 100 frames, maximum 0 meaning no limit, array then holding 101).
void Util_BacktraceToArray(size_t skip, size_t maximum, uintptr_t* array, size_t* count);
void Util_UnwindToArray(size_t skip, size_t maximum, uintptr_t* array, size_t* count);

// "[context]<base64 of the record>[/context]" of the first 64 addresses, with
// its NUL; false, writing nothing, when capacity is below 1024.
bool Util_BacktraceContext(size_t count, const uintptr_t* addresses, char* buffer,
                           size_t capacity, const char* name);

// A printf-style line printer and its data.
using Util_OutputFunc = void (*)(void* data, const char* format, ...);

// Prints the current stack twice through output: the registers of each frame,
// then each frame's function and object.
void Util_Backtrace(int bugNr, Util_OutputFunc output, void* data);

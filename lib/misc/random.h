#pragma once
// Random sources: bytes that must not be guessed (the kernel), and small
// deterministic generators for jitter, names and identifiers.

#include <cstddef>
#include <cstdint>

// Fills buffer with size bytes from the TLS library's generator, binding the
// library first. 0 on success; for a size of 2^31 or more, or when the
// generator fails, the buffer is zeroed and the result is 1.
int Random_CryptoBytes(void* buffer, size_t size);

// Fills buffer from "/dev/urandom"; false (and a log line) on failure.
bool RandomBytesPosix(size_t size, void* buffer);

// TT800 generator context; the caller owns it and frees it with free().
struct rqContext {
    uint32_t x[25];
    int i;
    int j;
};
rqContext* Random_QuickSeed(uint32_t seed);
uint32_t Random_Quick(rqContext* rs);

// One PCG32 (XSH RR) step of *state with the given (odd) increment.
uint32_t Random_PCG32(uint64_t* state, uint64_t increment);
// Random_PCG32 whose increment is the state's own address with bit 0 set, so
// every state object is a stream of its own.
uint32_t Random_FastStream(uint64_t* state);

// One Park-Miller minimal-standard step (16807 modulo 2^31 - 1) of a value
// in 1 .. 2^31 - 2; 0 gives 1.
int Random_Simple(int seed);

// Sleeps at least usec microseconds, also across early wake-ups.
void Util_Usleep(long usec);

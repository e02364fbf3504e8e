#include "lib/misc/random.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/misc/Log.h"
#include "lib/ssl/ssl.h"
#include "lib/ssl/sslLib.h"
#include "lib/string/safeAlloc.h"

namespace {

const char kDevice[] = "/dev/urandom";

// The 25 initial words published with TT800.
constexpr uint32_t kTT800Seed[25] = {
    0x95F24DAB, 0x0B685215, 0xE76CCAE7, 0xAF3EC239, 0x715FAD23, 0x24A590AD, 0x69E4B5EF,
    0xBF456141, 0x96BC1B7B, 0xA7BDF825, 0xC1DE75B7, 0x8858A9C9, 0x2DA87693, 0xB657F9DD,
    0xFFDC8A9F, 0x8121DA71, 0x8B823ECB, 0x885D05F5, 0x4E20CD47, 0x5A9AD5D9, 0x512C0C03,
    0xEA857CCD, 0x4CC1D30F, 0x8891A8A1, 0xA6B7AADB,
};

int64_t MonotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

void SleepUs(int64_t usec) {
    timespec ts{static_cast<time_t>(usec / 1000000),
                static_cast<long>(usec % 1000000) * 1000};
    nanosleep(&ts, nullptr);  // an interruption is made up by the caller's loop
}

}  // namespace

int Random_CryptoBytes(void* buffer, size_t size) {
    SSL_InitDefault();
    if (size >= (size_t{1} << 31) ||
        SslLib::RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(size)) != 1) {
        std::memset(buffer, 0, size);
        return 1;
    }
    return 0;
}

bool RandomBytesPosix(size_t size, void* buffer) {
    int fd = open(kDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Log("%s: failed to open %s: %s\n", __func__, kDevice, std::strerror(errno));
        return false;
    }
    uint8_t* p = static_cast<uint8_t*>(buffer);
    size_t left = size;
    while (left > 0) {
        ssize_t n = read(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            close(fd);
            Log("%s: zero length read while reading from %s\n", __func__, kDevice);
            return false;
        }
        if (n < 0) {
            int error = errno;
            close(fd);
            Log("%s: %zu byte read failed while reading from %s: %s\n", __func__, left,
                kDevice, std::strerror(error));
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (close(fd) < 0) {
        Log("%s: failed to close %s: %s\n", __func__, kDevice, std::strerror(errno));
    }
    return true;
}

rqContext* Random_QuickSeed(uint32_t seed) {
    rqContext* rs = static_cast<rqContext*>(Util_SafeMalloc(sizeof(rqContext)));
    for (int k = 0; k < 25; ++k) rs->x[k] = kTT800Seed[k] ^ seed;
    rs->i = 24;
    rs->j = 6;
    return rs;
}

uint32_t Random_Quick(rqContext* rs) {
    rs->i = rs->i == 24 ? 0 : rs->i + 1;
    rs->j = rs->j == 24 ? 0 : rs->j + 1;
    uint32_t y = rs->x[rs->i];
    uint32_t w = (y >> 1) ^ rs->x[rs->j];
    if (y & 1) w ^= 0x8EBFD028u;
    rs->x[rs->i] = w;
    w ^= (w << 7) & 0x2B5B2500u;
    w ^= (w << 15) & 0xDB8B0000u;
    w ^= w >> 16;
    return w;
}

uint32_t Random_PCG32(uint64_t* state, uint64_t increment) {
    uint64_t old = *state;
    *state = old * 6364136223846793005ULL + increment;
    uint32_t xorshifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
    uint32_t rot = static_cast<uint32_t>(old >> 59);
    return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

uint32_t Random_FastStream(uint64_t* state) {
    return Random_PCG32(state, reinterpret_cast<uintptr_t>(state) | 1);
}

int Random_Simple(int seed) {
    // Carta's form: 16807 * x mod (2^31 - 1) without a division.
    uint64_t p = static_cast<uint64_t>(int64_t{seed} * 33614);
    uint32_t r = (static_cast<uint32_t>(p) >> 1) + static_cast<uint32_t>(p >> 32);
    if (static_cast<int32_t>(r) <= 0) r = (r & 0x7FFFFFFFu) + 1;
    return static_cast<int>(r);
}

void Util_Usleep(long usec) {
    if (usec < 0) usec = 0;
    int64_t deadline = MonotonicUs() + usec;
    SleepUs(usec);
    for (int64_t now = MonotonicUs(); now < deadline; now = MonotonicUs())
        SleepUs(deadline - now);
}

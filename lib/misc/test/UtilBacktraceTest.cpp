#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/base64.h"
#include "lib/misc/productState.h"
#include "lib/misc/utilBacktrace.h"

namespace {

// Far enough into the binary's zero-filled data that its offset takes 4 bytes.
char g_farData[20 << 20];

__attribute__((noinline)) int FunctionA(int x) { return x * 3 + 1; }
__attribute__((noinline)) int FunctionB(int x) { return x * 5 + 2; }

struct Frame {
    uint8_t index;
    uint32_t offset;
    bool wide;
    std::string module;  // at the module's first frame
};

struct Record {
    uint32_t magic = 0;
    uint16_t format = 0;
    uint32_t product = 0;
    uint32_t build = 0;
    uint8_t count = 0;
    std::string name;
    std::vector<Frame> frames;
    size_t size = 0;
};

uint64_t GetLe(const uint8_t* at, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

// What an offline reader does with the text: unwrap, decode, walk the frames.
Record Decode(const std::string& text) {
    Record r;
    const std::string open = "[context]", close = "[/context]";
    EXPECT_EQ(text.rfind(open, 0), 0u) << text;
    EXPECT_EQ(text.size() >= close.size() &&
                  text.compare(text.size() - close.size(), close.size(), close) == 0,
              true)
        << text;
    std::string body = text.substr(open.size(), text.size() - open.size() - close.size());
    uint8_t bytes[1024];
    size_t length = 0;
    EXPECT_TRUE(Base64_Decode(body.c_str(), bytes, sizeof bytes, &length));
    r.size = length;
    if (length < 16) return r;
    r.magic = static_cast<uint32_t>(GetLe(bytes, 4));
    r.format = static_cast<uint16_t>(GetLe(bytes + 4, 2));
    r.product = static_cast<uint32_t>(GetLe(bytes + 6, 4));
    r.build = static_cast<uint32_t>(GetLe(bytes + 10, 4));
    r.count = bytes[14];
    size_t at = 15;
    r.name = reinterpret_cast<const char*>(bytes + at);
    at += r.name.size() + 1;
    uint8_t modules = 0;
    while (at < length) {
        Frame f;
        f.wide = (bytes[at] & 0x80) != 0;
        f.index = bytes[at] & 0x7F;
        ++at;
        size_t n = f.wide ? 4 : 3;
        f.offset = static_cast<uint32_t>(GetLe(bytes + at, n));
        at += n;
        if (f.index == modules) {
            f.module = reinterpret_cast<const char*>(bytes + at);
            at += f.module.size() + 1;
            ++modules;
        }
        r.frames.push_back(f);
    }
    EXPECT_EQ(at, length);
    return r;
}

std::string Context(const std::vector<uintptr_t>& addresses, const char* name) {
    char buffer[1024];
    EXPECT_TRUE(Util_BacktraceContext(addresses.size(), addresses.data(), buffer, sizeof buffer,
                                      name));
    return buffer;
}

struct Placement {
    uintptr_t base;
    std::string file;
};

Placement Place(uintptr_t address) {
    Dl_info info;
    EXPECT_NE(::dladdr(reinterpret_cast<void*>(address), &info), 0);
    std::string path = info.dli_fname;
    return {reinterpret_cast<uintptr_t>(info.dli_fbase), path.substr(path.rfind('/') + 1)};
}

TEST(UtilBacktraceContextTest, RecordDecodesToModulesAndOffsets) {
    const auto a = reinterpret_cast<uintptr_t>(&FunctionA);
    const auto b = reinterpret_cast<uintptr_t>(&FunctionB);
    // The C library's own strlen: under a sanitizer &std::strlen is the
    // sanitizer's replacement inside this binary.
    void* libcHandle = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libcHandle, nullptr);
    const auto libc = reinterpret_cast<uintptr_t>(::dlsym(libcHandle, "strlen"));
    ::dlclose(libcHandle);
    ASSERT_NE(libc, 0u);
    const auto far = reinterpret_cast<uintptr_t>(&g_farData[sizeof g_farData - 16]);
    const uintptr_t nowhere = 0x10;
    Record r = Decode(Context({a, libc, b, far, nowhere}, "qel"));

    EXPECT_EQ(r.magic, 0x01BBAACCu);
    EXPECT_EQ(r.format, 0x0251);
    EXPECT_EQ(r.product, ProductState_GetProduct());
    EXPECT_EQ(r.build, ProductState_GetBuildNumber());
    EXPECT_EQ(r.count, 5);
    EXPECT_EQ(r.name, "qel");
    ASSERT_EQ(r.frames.size(), 5u);

    Placement self = Place(a), c = Place(libc);
    EXPECT_EQ(r.frames[0].index, 0);
    EXPECT_EQ(r.frames[0].module, self.file);
    EXPECT_EQ(r.frames[0].offset, a - self.base);
    EXPECT_FALSE(r.frames[0].wide);
    EXPECT_EQ(r.frames[1].index, 1);
    EXPECT_EQ(r.frames[1].module, c.file);
    EXPECT_EQ(r.frames[1].offset, libc - c.base);
    // A module met again: its index, no name.
    EXPECT_EQ(r.frames[2].index, 0);
    EXPECT_EQ(r.frames[2].module, "");
    EXPECT_EQ(r.frames[2].offset, b - self.base);
    EXPECT_EQ(r.frames[3].index, 0);
    EXPECT_TRUE(r.frames[3].wide);
    EXPECT_EQ(r.frames[3].offset, far - Place(far).base);
    // An address in no object: a module of its own without a name.
    EXPECT_EQ(r.frames[4].index, 2);
    EXPECT_EQ(r.frames[4].offset, nowhere);
}

TEST(UtilBacktraceContextTest, HeaderBytesAreLittleEndian) {
    std::string text = Context({}, "");
    uint8_t bytes[64];
    size_t length = 0;
    std::string body = text.substr(9, text.size() - 19);
    ASSERT_TRUE(Base64_Decode(body.c_str(), bytes, sizeof bytes, &length));
    ASSERT_EQ(length, 16u);
    const uint8_t expected[] = {0xCC, 0xAA, 0xBB, 0x01, 0x51, 0x02};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);
    EXPECT_EQ(bytes[14], 0);
    EXPECT_EQ(bytes[15], 0);
}

TEST(UtilBacktraceContextTest, LimitsFramesRecordAndBuffer) {
    std::vector<uintptr_t> many(70, reinterpret_cast<uintptr_t>(&FunctionA));
    Record r = Decode(Context(many, "qel"));
    EXPECT_EQ(r.count, 64);
    EXPECT_EQ(r.frames.size(), 64u);

    // Long names and wide offsets: the record stops within 640 bytes.
    std::vector<uintptr_t> wide(64, reinterpret_cast<uintptr_t>(&g_farData[sizeof g_farData - 1]));
    std::string name(300, 'n');
    r = Decode(Context(wide, name.c_str()));
    EXPECT_LE(r.size, 640u);
    EXPECT_EQ(r.name.size(), 255u);

    char small[1023];
    std::memset(small, 'x', sizeof small);
    EXPECT_FALSE(Util_BacktraceContext(1, many.data(), small, sizeof small, "qel"));
    EXPECT_EQ(small[0], 'x');
}

__attribute__((noinline)) void CompareWalks(bool unwinder) {
    void* direct[16];
    int n = ::backtrace(direct, 16);
    ASSERT_GT(n, 6);
    // The return address into the caller: a sanitizer's wrapper of backtrace
    // puts frames of its own before this function's.
    const auto caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const auto first =
        std::find(direct, direct + n, reinterpret_cast<void*>(caller)) - direct;
    ASSERT_LT(first, n - 5);
    uintptr_t got[6];
    size_t count = 0;
    if (unwinder) {
        Util_UnwindToArray(3, 5, got, &count);
    } else {
        Util_BacktraceToArray(2, 5, got, &count);
    }
    ASSERT_EQ(count, 5u);
    // Both walks leave this function by the same return addresses; the C
    // library's walk keeps the wrapper frames direct showed.
    const size_t at = unwinder ? 0 : static_cast<size_t>(first) - 1;
    for (size_t i = 0; at + i < count; ++i) {
        EXPECT_EQ(got[at + i], reinterpret_cast<uintptr_t>(direct[first + i])) << i;
    }
    uintptr_t all[101];
    if (unwinder) {
        Util_UnwindToArray(0, 100, all, &count);
    } else {
        Util_BacktraceToArray(2, 100, all, &count);
    }
    ASSERT_LT(count, 100u);
    EXPECT_EQ(all[count], 0u);
}

TEST(UtilBacktraceTest, WalksStoreTheReturnAddressesAfterTheSkip) {
    CompareWalks(false);
    CompareWalks(true);
}

void Collect(void* data, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    static_cast<std::vector<std::string>*>(data)->push_back(line);
}

TEST(UtilBacktraceTest, PrintsRegistersThenSymbols) {
    std::vector<std::string> lines;
    Util_Backtrace(0, &Collect, &lines);
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Backtrace:\n");
    size_t registers = 0, symbols = 0;
    for (const std::string& line : lines) {
        if (line.rfind("Backtrace[", 0) == 0) {
            EXPECT_EQ(line.rfind("Backtrace[" + std::to_string(registers) + "] ", 0), 0u) << line;
            EXPECT_NE(line.find(" r15="), std::string::npos) << line;
            ++registers;
        } else if (line.rfind("SymBacktrace[", 0) == 0) {
            EXPECT_EQ(line.rfind("SymBacktrace[" + std::to_string(symbols) + "] ", 0), 0u) << line;
            ++symbols;
        }
    }
    EXPECT_GT(registers, 2u);
    EXPECT_EQ(registers, symbols) << testing::PrintToString(lines);
    bool ownObject = false;
    for (const std::string& line : lines) {
        if (line.find(" in object ") != std::string::npos &&
            line.find("lib_misc_test loaded at ") != std::string::npos) {
            ownObject = true;
        }
    }
    EXPECT_TRUE(ownObject);

    lines.clear();
    Util_Backtrace(42, &Collect, &lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Backtrace for bugNr=42\n");
}

}  // namespace

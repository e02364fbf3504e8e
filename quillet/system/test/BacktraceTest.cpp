#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "quillet/system/Backtrace.h"
#include "quillet/system/SystemFactory.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

__attribute__((noinline)) int LocalFunction(int x) { return x * 7; }

std::string Text(const Backtrace& bt, int mode, int skip, int count) {
    std::string out;
    bt.Format(out, mode, skip, count, 0);
    return out;
}

std::string Placed(uint64_t address) {
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) return "(no module)";
    std::string path = info.dli_fname;
    char offset[32];
    std::snprintf(offset, sizeof offset, "%08lX",
                  static_cast<unsigned long>(address - reinterpret_cast<uint64_t>(info.dli_fbase)));
    return path.substr(path.rfind('/') + 1) + "[0x" + offset + "]";
}

TEST(BacktraceTest, TextFormHasTheProductLineAndOneLinePerFrame) {
    std::vector<uint64_t> addresses(10, reinterpret_cast<uint64_t>(&LocalFunction));
    BacktraceImpl bt(addresses.data(), 10);
    std::string text = Text(bt, 0, 5, 100);
    const std::string first =
        "[backtrace begin] product: Tolvex Benchtop, version: e.x.p, build: build-00000, tag: -, "
        "cpu: x86_64, os: linux, buildType: release\n";
    ASSERT_EQ(text.rfind(first, 0), 0u) << text;
    std::string expected = first;
    for (int i = 5; i < 10; ++i) {
        char index[8];
        std::snprintf(index, sizeof index, "%02d", i);
        expected += "backtrace[" + std::string(index) + "] " + Placed(addresses[0]) + "\n";
    }
    expected += "[backtrace end]";
    EXPECT_EQ(text, expected);

    // Ranges are cut to the frames there are.
    EXPECT_EQ(Text(bt, 0, 12, 3), first + "[backtrace end]");
    EXPECT_NE(Text(bt, 0, -4, 1).find("backtrace[00] "), std::string::npos);
    EXPECT_EQ(Text(bt, 0, -4, 1).find("backtrace[01] "), std::string::npos);
}

TEST(BacktraceTest, ResolvingAppendsTheDemangledName) {
    // A library function: its name is in the dynamic symbol table.
    const auto address = reinterpret_cast<uint64_t>(&std::terminate);
    BacktraceImpl bt(&address, 1);
    const std::string placed = Placed(address);
    EXPECT_NE(Text(bt, 1, 0, 1).find("backtrace[00] " + placed + ": std::terminate()\n"),
              std::string::npos)
        << Text(bt, 1, 0, 1);
    EXPECT_NE(Text(bt, 0, 0, 1).find("backtrace[00] " + placed + "\n"), std::string::npos);
    SetResolveSymbols(true);
    EXPECT_NE(Text(bt, 2, 0, 1).find(": std::terminate()"), std::string::npos);
    SetResolveSymbols(false);
    EXPECT_EQ(Text(bt, 2, 0, 1).find(": std::terminate()"), std::string::npos);
    EXPECT_EQ(bt.ToString(), Text(bt, 1, 0, 62));
}

TEST(BacktraceTest, SymbolizeAddressOutsideAnyObject) {
    std::string out;
    SymbolizeAddress(0x10, out);
    EXPECT_EQ(out, "(no module)");
    SymbolizeAddress(reinterpret_cast<uint64_t>(&LocalFunction), out);
    EXPECT_EQ(out, Placed(reinterpret_cast<uint64_t>(&LocalFunction)));
}

TEST(BacktraceTest, CompactStylesGiveTheContextRecord) {
    const auto address = reinterpret_cast<uint64_t>(&LocalFunction);
    BacktraceImpl bt(&address, 1);
    for (int style : {1, 2}) {
        std::string out;
        bt.Format(out, 0, 0, 1, style);
        EXPECT_EQ(out.rfind("[context]", 0), 0u) << out;
        EXPECT_EQ(out.substr(out.size() - 10), "[/context]");
    }
}

TEST(BacktraceDeathTest, UnknownSymbolModePanics) {
    const auto address = reinterpret_cast<uint64_t>(&LocalFunction);
    BacktraceImpl bt(&address, 1);
    EXPECT_DEATH(Text(bt, 3, 0, 1), "NOT_REACHED quillet/system/BacktraceImpl:161");
}

__attribute__((noinline)) Ref<Backtrace> TakeBoth(Ref<Backtrace>& system) {
    Ref<Backtrace> unwound;
    GetSystemFactory()->CreateBacktrace(unwound);
    GetSystemFactory()->CreateSystemBacktrace(system);
    return unwound;
}

TEST(BacktraceTest, BothWalksSeeTheCallerAndAgreeAboveIt) {
    Ref<Backtrace> system;
    Ref<Backtrace> unwound = TakeBoth(system);
    const BacktraceFrames& a = unwound->GetFrames();
    const BacktraceFrames& b = system->GetFrames();
    ASSERT_GT(a.count, 3u);
    ASSERT_GT(b.count, 3u);
    EXPECT_LE(a.count, Backtrace::MaxFrames);
    // Both start in the factory, how deep depends on what the compiler
    // inlined there; from the return into TakeBoth on, they agree.
    auto firstShared = [&]() -> std::pair<uint32_t, uint32_t> {
        for (uint32_t i = 0; i < 4; ++i)
            for (uint32_t j = 0; j < 4; ++j)
                if (a.addresses[j] == b.addresses[i]) return {j, i};
        return {a.count, b.count};
    };
    const auto [j, i] = firstShared();
    ASSERT_LT(j + 1, a.count) << "no frame of the first four in common";
    ASSERT_LT(i + 1, b.count);
    EXPECT_EQ(a.addresses[j + 1], b.addresses[i + 1]);
    EXPECT_TRUE(DebugSymbols::EnsureInitialized());
    EXPECT_TRUE(DebugSymbols::EnsureInitialized());
}

}  // namespace

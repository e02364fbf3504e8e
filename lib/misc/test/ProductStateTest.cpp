#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/featureState.h"
#include "lib/misc/productState.h"

namespace {

// Product state is set once per process: each case runs in a child, which
// exits 0 when every check held and names the first that did not.
#define CHILD_EXPECT(cond)                                   \
    do {                                                     \
        if (!(cond)) {                                       \
            std::fprintf(stderr, "failed: %s\n", #cond);    \
            std::exit(1);                                    \
        }                                                    \
    } while (0)

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

TEST(ProductStateTest, DefaultsUntilSet) {
    EXPECT_EXIT(
        {
            CHILD_EXPECT(Is(ProductState_GetName(), "Tolvex Benchtop"));
            CHILD_EXPECT(Is(ProductState_GetVersion(), "e.x.p"));
            CHILD_EXPECT(ProductState_GetBuildNumber() == 0);
            CHILD_EXPECT(ProductState_GetProduct() == 1);
            CHILD_EXPECT(ProductState_IsProduct(1));
            CHILD_EXPECT(!ProductState_IsProduct(6));
            CHILD_EXPECT(Is(ProductState_GetCompilationOption(), "Release"));
            // Asked for before the set, the build string stays.
            CHILD_EXPECT(Is(ProductState_GetBuildNumberString(), "build-00000"));
            ProductState_Set(4, "qel", "8.0.1", 1234);
            CHILD_EXPECT(Is(ProductState_GetBuildNumberString(), "build-00000"));
            CHILD_EXPECT(ProductState_GetBuildNumber() == 1234);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ProductStateTest, FirstSetWins) {
    EXPECT_EXIT(
        {
            ProductState_Set(6, "qel", "8.0.1", 1234);
            ProductState_Set(8, "other", "9.9.9", 99);
            CHILD_EXPECT(Is(ProductState_GetName(), "qel"));
            CHILD_EXPECT(Is(ProductState_GetVersion(), "8.0.1"));
            CHILD_EXPECT(ProductState_GetBuildNumber() == 1234);
            CHILD_EXPECT(Is(ProductState_GetBuildNumberString(), "build-1234"));
            CHILD_EXPECT(ProductState_GetProduct() == 6);
            CHILD_EXPECT(ProductState_IsProduct(2) && !ProductState_IsProduct(1));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ProductStateTest, ProductCodeZeroReadsAsOne) {
    EXPECT_EXIT(
        {
            ProductState_Set(0, "qel", "1", 0);
            CHILD_EXPECT(ProductState_GetProduct() == 1);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FeatureStateTest, KnownSwitchesAnswerTheirValuesAndOthersNull) {
    FeatureState_Init();
    FeatureState_Init();
    struct Case {
        const char* name;
        int value;  // -1: not in the table
    } cases[] = {
        {"FastUpgrade", 1},     {"PMemHA_V1", 1},    {"HA_LumdAwareVMFailover", 1},
        {"PRAVL_FSS", 0},       {"fastupgrade", -1}, {"FastUpgrade ", -1},
        {"hostProfiles", -1},   {"", -1},
    };
    for (const Case& c : cases) {
        const uint8_t* cell = FeatureState_Lookup(c.name);
        if (c.value < 0) {
            EXPECT_EQ(cell, nullptr) << c.name;
        } else {
            ASSERT_NE(cell, nullptr) << c.name;
            EXPECT_EQ(*cell, c.value) << c.name;
        }
    }
    EXPECT_EQ(FeatureState_Lookup(nullptr), nullptr);
}

}  // namespace

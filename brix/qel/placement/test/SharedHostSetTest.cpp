// The shared host sets must iterate and answer like the std::set they
// replace: the host choice breaks ties by that order.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "brix/qel/placement/SharedHostSet.h"

namespace Brix::Placement {
namespace {

// The order is that of strings, not numbers: "host-1", "host-10", "host-100", "host-9". Repeated
// names count once, and the empty string is a name like any other.
TEST(SharedHostSet, IteratesAndCountsLikeAnOrderedSet) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"host-1"},
        {"host-9", "host-10", "host-1", "host-100"},
        {"b", "a", "b", "c", "a"},
        {"", "host-a", ""},
    };
    for (const auto& hosts : cases) {
        SCOPED_TRACE(::testing::PrintToString(hosts));
        const std::set<std::string> expected(hosts.begin(), hosts.end());
        HostSetInterner interner;
        // The same content through all three ways of building a set; each must sort and drop
        // duplicates for itself.
        for (const SharedHostSet& set : {SharedHostSet(hosts), SharedHostSet(expected),
                                         interner.Intern(hosts)}) {
            EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()),
                      std::vector<std::string>(expected.begin(), expected.end()));
            EXPECT_EQ(set.size(), expected.size());
            EXPECT_EQ(set.empty(), expected.empty());
            // Includes names that are absent from a case, and "host-1", which is a prefix of
            // others and must match only as a whole.
            for (const char* probe : {"", "a", "b", "host-1", "host-10", "host-2", "zz"}) {
                EXPECT_EQ(set.count(probe), expected.count(probe)) << probe;
            }
        }
    }
}

TEST(SharedHostSet, TheInternerSharesOneArrayPerContent) {
    HostSetInterner interner;
    const SharedHostSet first = interner.Intern({"b", "a", "c"});
    // Another order and a repeated "a" still find the first array, so contents are compared after
    // sorting and removing duplicates.
    const SharedHostSet same = interner.Intern({"c", "b", "a", "a"});
    // {"a", "b"} is the beginning of the first set, and the first set is the beginning of
    // `longer`. Neither may share its array, so the length has to count too.
    const SharedHostSet other = interner.Intern({"a", "b"});
    const SharedHostSet longer = interner.Intern({"a", "b", "c", "d"});
    EXPECT_EQ(first.Identity(), same.Identity());
    EXPECT_EQ(first, same);
    EXPECT_NE(first.Identity(), other.Identity());
    EXPECT_NE(first.Identity(), longer.Identity());
    EXPECT_FALSE(first == other);
    // Built without the interner: it equals `first` by content, and nothing is expected of its
    // identity.
    const SharedHostSet built{"a", "b", "c"};
    EXPECT_EQ(built, first);
    // A copy is the same set; the empty sets are one.
    const SharedHostSet copy = built;
    EXPECT_EQ(copy.Identity(), built.Identity());
    EXPECT_EQ(interner.Intern({}).Identity(), SharedHostSet().Identity());
}

}  // namespace
}  // namespace Brix::Placement

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/WeakLink.h"

using namespace Quillet;

namespace {

struct Counters {
    int firsts = 0, lasts = 0, deletes = 0;
};

class Probe : public ObjectImpl {
public:
    explicit Probe(Counters& c, bool failFirst = false) : _c(c), _failFirst(failFirst) {}
    ~Probe() override { ++_c.deletes; }

protected:
    void OnFirstReference() override {
        ++_c.firsts;
        if (_failFirst) throw std::runtime_error("refused");
    }
    void OnLastReference() override { ++_c.lasts; }

private:
    Counters& _c;
    bool _failFirst;
};

class Linked : public WeakLinkableImpl<ObjectImpl> {
public:
    explicit Linked(std::atomic<int>* deletes) : _deletes(deletes) {}
    ~Linked() override { ++*_deletes; }

private:
    std::atomic<int>* _deletes;
};

// A managed-object-style value: non-virtual count operations.
struct PlainValue {
    std::atomic<uint32_t> count{0};
    int* deleted;
    void IncRef() { ++count; }
    void DecRef() {
        if (--count == 0) {
            ++*deleted;
            delete this;
        }
    }
};

}  // namespace

TEST(ObjectTest, CountAndHooksAcrossLifetime) {
    Counters c;
    auto* p = new Probe(c);
    EXPECT_EQ(p->GetRefCount(), 0);
    {
        Ref<Probe> r(p);
        EXPECT_EQ(p->GetRefCount(), 1);
        Ref<Probe> copy = r;
        EXPECT_EQ(p->GetRefCount(), 2);
        EXPECT_EQ(c.firsts, 1);
    }
    EXPECT_EQ(c.lasts, 1);
    EXPECT_EQ(c.deletes, 1);
}

TEST(ObjectTest, FailingFirstReferenceDeletesAndPropagates) {
    Counters c;
    EXPECT_THROW({ Ref<Probe> r(new Probe(c, true)); }, std::runtime_error);
    EXPECT_EQ(c.deletes, 1);
    EXPECT_EQ(c.lasts, 0);
}

TEST(ObjectTest, SelfAssignmentKeepsSoleReference) {
    Counters c;
    Ref<Probe> r(new Probe(c));
    Probe* raw = r.GetPtr();
    r = raw;
    r = *&r;
    EXPECT_EQ(c.deletes, 0);
    EXPECT_EQ(r->GetRefCount(), 1);
    EXPECT_TRUE(r == raw);
}

TEST(ObjectTest, ToStringShowsTypeAndPaddedAddress) {
    Counters c;
    Ref<Probe> r(new Probe(c));
    std::string s = r->ToString();
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(\[.*Probe:0x[0-9a-f]{16}\])"))) << s;
}

namespace Named {
template <class T>
struct Box {};
}  // namespace Named

// Names are kept per type once made: each type keeps its own name, asked
// again and from threads at once.
TEST(ObjectTest, TypeNameOfEachTypeAskedRepeatedlyAndConcurrently) {
    const std::vector<std::pair<const std::type_info*, std::string>> cases = {
        {&typeid(int), "int"},
        {&typeid(Probe), "(anonymous namespace)::Probe"},
        {&typeid(Named::Box<int>), "Named::Box<int>"},
        {&typeid(Named::Box<Probe>), "Named::Box<(anonymous namespace)::Probe>"},
        {&typeid(std::vector<Named::Box<char>>),
         "std::vector<Named::Box<char>, std::allocator<Named::Box<char> > >"},
    };
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cases, &wrong, t] {
            for (int round = 0; round < 50; ++round)
                for (size_t i = 0; i < cases.size(); ++i) {
                    const auto& [type, name] = cases[(i + t) % cases.size()];
                    if (TypeName(*type) != name) ++wrong;
                }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const auto& [type, name] : cases) EXPECT_EQ(TypeName(*type), name);
}

TEST(ObjectTest, RefOverNonVirtualCountedValue) {
    int deleted = 0;
    auto* v = new PlainValue{{}, &deleted};
    {
        Ref<PlainValue> a(v);
        Ref<PlainValue> b;
        b = a;
        EXPECT_EQ(v->count.load(), 2u);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(ObjectTest, AtomicRefReleasesOnce) {
    Counters c;
    {
        AtomicRef<Probe> a(new Probe(c));
        Ref<Probe> taken = a.Take();
        EXPECT_EQ(a.GetPtr(), nullptr);
        EXPECT_EQ(taken->GetRefCount(), 1);
    }
    EXPECT_EQ(c.deletes, 1);
}

TEST(WeakLinkTest, ResolveKeepsTargetAliveThenExpires) {
    std::atomic<int> deletes{0};
    Ref<WeakLink> link;
    Ref<Object> held;
    {
        Ref<Linked> obj(new Linked(&deletes));
        obj->GetWeakLink(link);
        EXPECT_TRUE(obj->HasWeakLink(link.GetPtr()));
        EXPECT_FALSE(link->IsExpired());
        EXPECT_TRUE(link->Resolve(held));
    }
    EXPECT_EQ(deletes.load(), 0);  // held still keeps it
    held = nullptr;
    EXPECT_EQ(deletes.load(), 1);
    Ref<Object> again;
    EXPECT_FALSE(link->Resolve(again));
    EXPECT_TRUE(again == nullptr);
    EXPECT_TRUE(link->IsExpired());
}

// The last release races with Resolve on other threads: the target dies once,
// and no resolver ever gets a reference to a dead object.
TEST(WeakLinkTest, ReleaseRacesResolve) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> deletes{0};
        Ref<WeakLink> link;
        Ref<Linked> obj(new Linked(&deletes));
        obj->GetWeakLink(link);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                while (!go) {}
                for (int i = 0; i < 50; ++i) {
                    Ref<Object> r;
                    if (link->Resolve(r)) {
                        EXPECT_GE(r->GetRefCount(), 1);
                    }
                }
            });
        }
        go = true;
        obj = nullptr;
        for (auto& t : threads) t.join();
        EXPECT_EQ(deletes.load(), 1);
        EXPECT_TRUE(link->IsExpired());
    }
}

TEST(OptionalTest, EqualityTable) {
    Optional<int> unset1, unset2, zero(0), one(1);
    EXPECT_TRUE(unset1 == unset2);
    EXPECT_FALSE(unset1 == zero);
    EXPECT_FALSE(zero == one);
    EXPECT_TRUE(one == Optional<int>(1));

    Optional<float> nan1(std::nanf("")), nan2(std::nanf(""));
    EXPECT_FALSE(nan1 == nan2);
    EXPECT_FALSE(nan1 == nan1);

    Optional<std::string> a(std::string("x")), b;
    a.Swap(b);
    EXPECT_FALSE(a.IsSet());
    EXPECT_EQ(b.GetValue(), "x");
}

TEST(ScopeGuardTest, RunsOnExitAndEmptyDoesNothing) {
    int runs = 0;
    { ScopeGuard g([&] { ++runs; }); }
    { ScopeGuard empty; }
    void* buffer = std::malloc(16);
    { ScopeGuard g(std::free, buffer); }
    EXPECT_EQ(runs, 1);
}

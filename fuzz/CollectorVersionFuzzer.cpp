// The property collector's update version texts: each line of the input is
// read by the version parser, whose accepted values must read back the same
// from their own text, and is then passed to a live collector of one session
// (a filter over a root with five children), alternately to CheckForUpdates
// and to WaitForUpdatesEx with a small page, so truncated sequences, their
// continuations and stale versions are met. A child is renamed before every
// call. Every call is answered exactly once, with at most one page of
// updates, and every version it answers reads back as a version. Work and
// time-outs run on a hand-driven scheduler on this thread; the session,
// its objects and the collector are made anew for every input, and the
// references interned for them are swept when it ends, as the agent's
// periodic sweep would.
//
// Input: one byte picks the page sizes, then the version texts, one a line.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include "ostik/propertyCollector/collector/PropertyCollectorImpl.h"
#include "ostik/propertyCollector/test/CollectorTestEnv.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Logger.h"

using Quillet::Ref;
using namespace Ostik;
using namespace Ostik::PropertyCollectorInt;
using namespace PcTest;

namespace {

const std::string kNode = "pctest.Node";

// The reference table's sweep clock: each run sweeps a few stripes and asks
// for the next, so running the asks a full round sweeps the whole table.
class SweepClock final : public DelayedScheduler, public Quillet::ObjectImpl {
  public:
    void RunAfter(int64_t, std::function<void()> work) override { _next = std::move(work); }
    void SweepAll() {
        const uint32_t rounds = MoRefStripedHashMap::kStripeCount / MoRefStripedHashMap::kStripesPerSweep + 1;
        for (uint32_t i = 0; i < rounds && _next; ++i) {
            std::function<void()> work = std::move(_next);
            _next = nullptr;
            work();
        }
    }

  private:
    std::function<void()> _next;
};

SweepClock* gSweep = nullptr;

struct World {
    Ref<ManualScheduler> scheduler{new ManualScheduler()};
    Ref<RegistryAdapterServer> server{new RegistryAdapterServer()};
    Ref<Quillet::Session> session{MakeSession("fuzz")};
    Ref<TestNode> root{new TestNode(kNode, "r")};
    std::vector<Ref<TestNode>> children;

    World() {
        SetCollectorScheduler(scheduler.GetPtr());
        server->RegisterObject(root.GetPtr());
        std::vector<std::string> ids;
        for (int i = 0; i < 5; ++i) {
            ids.push_back("c" + std::to_string(i));
            children.emplace_back(new TestNode(kNode, ids.back()));
            server->RegisterObject(children.back().GetPtr());
        }
        SetChildren(root.GetPtr(), ids);
    }
    ~World() { SetCollectorScheduler(nullptr); }
};

// Accepted texts read back the same from the parsed values.
bool Parse(const std::string& text, int64_t& base, int64_t& truncated) {
    try {
        ParseVersion(Quillet::Optional<std::string>(text), base, truncated);
    } catch (const MethodFault::Exception&) {
        return false;
    }
    if (base < 0 || (truncated != -1 && truncated < 1)) std::abort();
    if (text.empty()) {
        if (base != 0 || truncated != -1) std::abort();
        return true;
    }
    std::string again = std::to_string(base);
    if (truncated != -1) again += "_" + std::to_string(truncated);
    int64_t base2 = -1, truncated2 = -1;
    ParseVersion(Quillet::Optional<std::string>(again), base2, truncated2);
    if (base2 != base || truncated2 != truncated) std::abort();
    return true;
}

size_t ObjectUpdates(Q::UpdateSet* updates) {
    size_t count = 0;
    for (size_t i = 0; i < updates->GetFilterSet()->GetLength(); ++i) {
        count += updates->GetFilterSet()->Get(i)->GetObjectSet()->GetLength();
    }
    return count;
}

void Run(const uint8_t* data, size_t size);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::None);
    RegisterPcTestModule();
    gSweep = new SweepClock();
    gSweep->IncRef();
    MoRefStripedHashMap::Get().Start(false, gSweep);
    // The limits and settings are read once; a first collector reads them.
    World world;
    CallAs(world.session.GetPtr(), [&] { CreatePropertyCollectorImpl(world.server.GetPtr()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Run(data, size);
    gSweep->SweepAll();
    return 0;
}

namespace {

// Everything an input made goes with it.
void Run(const uint8_t* data, size_t size) {
    World world;
    Ref<PropertyCollectorImpl> collector;
    CallAs(world.session.GetPtr(), [&] { collector = CreatePropertyCollectorImpl(world.server.GetPtr()); });
    Ref<DataArray<Q::FilterSpec>> specs =
        Filter({Props(kNode, {"name"})}, {Object(NodeRef("r").GetPtr(), {Traverse("", kNode, "children")}, true)});
    CallAs(world.session.GetPtr(), [&] {
        Ref<MoRef> filter;
        collector->CreateFilter(specs->Get(0), false, filter);
    });
    std::istringstream lines(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::string text;
    for (int call = 0; call < 64 && std::getline(lines, text); ++call) {
        int64_t base = 0, truncated = -1;
        const bool readable = Parse(text, base, truncated);
        TestNode* child = world.children[static_cast<size_t>(call) % world.children.size()].GetPtr();
        child->state.name += "x";
        child->RecordOp(PropertyJournal::ASSIGN, "name");
        const int32_t page = 1 + ((data[0] >> (call % 4 * 2)) & 3);
        const bool wait = call & 1;
        bool refused = false;
        Ref<Answer> answer = CallAs(world.session.GetPtr(), [&] {
            try {
                Ref<Q::UpdateSet> ignored;
                if (wait) {
                    Ref<Q::WaitOptions> options(new Q::WaitOptions());
                    options->maxWaitSeconds = 0;
                    options->maxObjectUpdates = page;
                    collector->WaitForUpdatesEx(Quillet::Optional<std::string>(text), options.GetPtr(), ignored);
                } else {
                    collector->CheckForUpdates(Quillet::Optional<std::string>(text), ignored);
                }
            } catch (const MethodFault::Exception&) {
                refused = true;
            }
        });
        // An unreadable text is refused at once, a readable one never is.
        if (refused != !readable) std::abort();
        if (refused) continue;
        world.scheduler->RunWork();
        world.scheduler->FireTimers();
        world.scheduler->RunWork();
        {
            std::lock_guard<std::mutex> lock(world.scheduler->mutex);
            world.scheduler->timers.clear();
        }
        if (answer->answers != 1) std::abort();
        auto* updates = dynamic_cast<Q::UpdateSet*>(answer->result.GetPtr());
        if (!updates) continue;
        if (wait && ObjectUpdates(updates) > static_cast<size_t>(page)) std::abort();
        int64_t answeredBase = 0, answeredTruncated = -1;
        if (!Parse(updates->version, answeredBase, answeredTruncated)) std::abort();
    }
    CallAs(world.session.GetPtr(), [&] { collector->DestroyPropertyCollector(); });
    world.scheduler->RunWork();
}

}  // namespace

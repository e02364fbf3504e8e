/*
 * Places a group of VMs on hosts in up to four passes, each offering a different cut of every
 * waiting VM's compatible hosts. Run first loads the host data, then Prepare settles VMs with a
 * usable preferred host and queues the rest as members. A pass fills _pass with filters and
 * candidate lists and hands them to ChoosePassHosts; the records then in _passList are the input
 * of the next pass. What the last pass leaves moves to the input's notPlaced list. Much is linked
 * by address or by set identity, so containers must not move while a pass uses them.
 */
#include "brix/qel/placement/GroupPlacement.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "brix/qel/placement/HostModel.h"
#include "brix/qel/placement/PlacementLoggers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Placement {

namespace {
Quillet::Service::Logger* Log() {
    return GetPlacementLogger();
}

const HostSet& Lookup(const HostSetMap& map, const std::string& key) {
    // The empty set is static because callers keep the address of the result in a CandidateFilter;
    // a temporary would be gone before the host choice reads it.
    static const HostSet kNone;
    auto it = map.find(key);
    return it == map.end() ? kNone : it->second;
}

const SharedHostSet& Lookup(const CompatibleHostMap& map, const std::string& id) {
    static const SharedHostSet kNone;
    auto it = map.find(id);
    return it == map.end() ? kNone : it->second;
}

// Which hosts of a VM's compatible set a pass allows: (preferred ∩ compatible)
// − excluded, or compatible − excluded when nothing is preferred. A host is
// excluded when it is in `failed` or in `extra`, which may be null.
struct CandidateFilter {
    const HostSet* preferred;
    const HostSet* failed;
    const HostSet* extra;
    const SharedHostSet* compatible;

    bool Allows(const std::string& host) const {
        // An empty preferred set means no restriction, not that no host fits. With preferred
        // {h1,h2}, failed {h2} and no extra set, h1 passes, h2 is refused as failed and h3 is
        // refused here.
        if (!preferred->empty() && !preferred->count(host)) return false;
        return !failed->count(host) && !(extra && extra->count(host));
    }
    // Tests `extra` for null only, so an empty extra set would miss the shortcut; AddToPass turns
    // such a set into null first.
    bool AllowsAll() const { return preferred->empty() && failed->empty() && !extra; }

    // Answers without building a list and stops at the first allowed host. An empty compatible set
    // counts as empty too.
    bool Empty() const {
        if (AllowsAll()) return compatible->empty();
        for (const auto& host : *compatible) {
            if (Allows(host)) return false;
        }
        return true;
    }
};

// One pass's VMs with their keys and what each may choose from. VMs whose
// filter takes nothing of their own share their candidates (`shared`); the
// others' are built one VM at a time as the host choice reaches it, so that
// a pass never holds a list per VM.
struct PassVms {
    // The vectors from here to `shared` are parallel: entry i of each describes the same VM, and
    // AddToPass appends to all of them together.
    VmList vms;
    std::vector<const std::string*> keys;
    std::vector<const std::string*> typeNames;
    std::vector<CandidateFilter> filters;
    std::vector<const CandidateList*> shared;  // null: built from the filter
    // Filters point at these sets, so the vector must have its full capacity before the first one
    // is added.
    std::vector<HostSet> faultDomainHosts;     // the preferred sets of the fault-domain pass

    void Clear() {
        vms.clear();
        keys.clear();
        typeNames.clear();
        filters.clear();
        shared.clear();
        faultDomainHosts.clear();
    }
};

// A filter that VMs of one pass share, by the identity of its sets.
struct FilterKey {
    const void* compatible;
    const HostSet* preferred;
    const HostSet* extra;
    // Compares addresses, not contents. Two equal sets at different addresses give two keys, which
    // costs a second list but never a wrong one.
    bool operator==(const FilterKey&) const = default;
};
struct FilterKeyHash {
    size_t operator()(const FilterKey& key) const {
        const std::hash<const void*> hash;
        return hash(key.compatible) ^ hash(key.preferred) * 31 ^ hash(key.extra) * 961;
    }
};

// For log text only: each name is followed by a separator, so two hosts a and b give "a , b , "
// and an empty set gives an empty string.
std::string HostListText(const HostSet& hosts) {
    std::string text;
    for (const auto& host : hosts) text += host + " , ";
    return text;
}

// Finds the one host that a PMem VM should go to: its sole registered host, else the sole host of
// a PMem datastore it uses. The answer is only a proposal, which Prepare still checks against the
// failed and compatible hosts.
std::optional<std::string> PmemHost(PlacementSource& source, const Inventory::Vm& vm) {
    // With no registration or several, registration doesn't settle the host and the datastores are
    // tried instead.
    if (vm.hostRegistrations.size() == 1) {
        const std::string& host = vm.hostRegistrations.begin()->first;
        QUILLET_LOG(Log(), Level::Verbose, "Vm %1 is on host %2, hence preferring this host",
                    vm.id, host);
        return host;
    }
    if (!vm.datastoresInUse || vm.datastoresInUse->empty()) {
        QUILLET_LOG(Log(), Level::Warning, "VM %1 has no datastores in use", vm.id);
        return std::nullopt;
    }
    // The first datastore for which a host set comes back decides. One host is returned; none or
    // several end the search with no preference, even if a later datastore would have named a
    // single host.
    for (const auto& [ds, used] : *vm.datastoresInUse) {
        std::optional<HostSet> hosts = source.GetPmemDatastoreHosts(ds->GetString());
        if (!hosts) continue;
        if (hosts->size() == 1) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Host %1 has the PMem datastore %2 for vm %3, hence preferring this host",
                        *hosts->begin(), ds->GetString(), vm.id);
            return *hosts->begin();
        }
        QUILLET_LOG(Log(), Level::Error,
                    "PMem datastore %1 is accessible from %2 hosts. Skip preferring hosts",
                    ds->GetString(), hosts->size());
        return std::nullopt;
    }
    QUILLET_LOG(Log(), Level::Warning,
                "PMem failover enabled Vm %1 has %2 running hosts and no PMem datastore. "
                "Placement will be done by the SPE algorithm",
                vm.id, vm.hostRegistrations.size());
    return std::nullopt;
}

// One run of the passes; `mossel` selects the Mossel form.
class Group {
  public:
    // Keeps a reference to the input, so the input must outlive the object. PlaceGroup and
    // PlaceMosselGroup use a Group only within one call.
    Group(const GroupInput& in, bool mossel) : _in(in), _mossel(mossel) {}

    bool Run() {
        if (_in.vms.empty()) {
            if (_mossel) QUILLET_LOG(Log(), Level::Verbose, "No MOSSEL Vms to place");
            return false;
        }
        if (_mossel) {
            QUILLET_LOG(Log(), Level::Verbose, "[mossel-ha] %1 MOSSEL Vms are to be powered on",
                        _in.vms.size());
        } else {
            QUILLET_LOG(Log(), Level::Verbose, "%1 Vms are to be powered on", _in.vms.size());
        }
        _table = BuildHostLoadTable(_in.source.GetHosts(), _mossel);
        // The index is built over _table, so it can only be created once the table has its final
        // contents.
        _loads.emplace(_table);
        _failover = _in.source.GetFailoverHosts();
        std::vector<std::string> keys;
        keys.reserve(_in.vms.size());
        for (const auto& vm : _in.vms) keys.push_back(GetVmPlacementKey(*vm, _in.types));
        // Has to come before Prepare, which moves the key strings out of `keys`.
        _failed = _in.source.GetFailedHosts(keys);
        if (_mossel) {
            _mosselHosts = _in.source.GetMosselHosts();
            QUILLET_LOG(Log(), Level::Verbose,
                        "[mossel-ha] : Hosts that have MOSSEL Vms at the start of SPE : %1 %2",
                        !_mosselHosts.empty(), HostListText(_mosselHosts));
        }
        // Needs everything loaded above: the failover, failed and Mossel sets go into the pass 1
        // filters, and resolving candidates reads _loads.
        Prepare(keys);
        if (PassOne()) return true;
        if (_in.source.MultiFdSupport() && PassTwo()) return true;
        PassThree();
        // Reaching this point, true means that at least one recommendation exists, not that every
        // VM was placed.
        return !_in.recommended.empty();
    }

  private:
    // A VM that did not go to a preferred host.
    struct Member {
        Quillet::Ref<Inventory::Vm> vm;
        std::string key;
        // Points into _in.types, as `compatible` points into _in.compatible or the static empty
        // set, so neither map may change during the run.
        const std::string* type;  // its placement type name, null without one
        const SharedHostSet* compatible;
    };

    void Prepare(std::vector<std::string>& keys) {
        // VMs that go to a preferred host leave the group list.
        VmList vms;
        // Empties the caller's list, which is then refilled below in the same order with only
        // those VMs that still need a pass.
        vms.swap(_in.vms);
        _members.reserve(vms.size());
        _byKey.reserve(vms.size());
        for (size_t i = 0; i < vms.size(); ++i) {
            const Inventory::Vm& vm = *vms[i];
            const std::string& key = keys[i];
            // Failed hosts are looked up by placement key but compatible hosts by VM id; the two
            // maps must not be given each other's key.
            const HostSet& excluded = Lookup(_failed, key);
            const SharedHostSet& compatible = Lookup(_in.compatible, vm.id);
            if (vm.stmVMFailoverPreferredHostId.IsSet()) {
                const std::string& host = vm.stmVMFailoverPreferredHostId.GetValue();
                // A preferred host that has failed before or isn't compatible is not an error: the
                // VM carries on to the checks below and then to the passes.
                if (!excluded.count(host) && compatible.count(host)) {
                    _in.recommended.emplace_back(key, host);
                    continue;
                }
            }
            // The PMem preference applies outside the Mossel form only, and comes second to a
            // preferred host set on the VM itself.
            if (!_mossel && vm.pmemFailoverEnabled) {
                std::optional<std::string> host = PmemHost(_in.source, vm);
                if (host && !excluded.count(*host) && compatible.count(*host)) {
                    QUILLET_LOG(Log(), Level::Verbose,
                                "Recommending preferred host %1 for placement of vm %2", *host,
                                key);
                    _in.recommended.emplace_back(key, *host);
                    continue;
                }
            }
            const HostSet* extra = nullptr;
            if (_mossel && !_mosselHosts.empty()) {
                QUILLET_LOG(Log(), Level::Verbose,
                            "[mossel-ha] SPE Pass 1: %1 host(s) are not preferred as they have "
                            "MOSSEL VMs",
                            HostListText(_mosselHosts));
                extra = &_mosselHosts;
            }
            auto type = _in.types.find(key);
            // The key string is moved into the member here, so nothing after this line may use
            // `key`; the type lookup above has to come first.
            _members.push_back({vms[i], std::move(keys[i]),
                                type == _in.types.end() ? nullptr : &type->second, &compatible});
            Member& member = _members.back();
            // Pass 1 alone reads these; without failover hosts the VM waits for pass 3.
            if (!_failover.empty()) {
                // _failover is one set for the whole group, hence `false`: VMs with the same
                // compatible set and no failed hosts can share one filtered list.
                AddToPass(member, {&_failover, &excluded, extra, &compatible}, false);
            }
            _in.vms.push_back(vms[i]);
        }
        // The last VM of a key stands for it, as records name VMs by key.
        for (size_t i = 0; i < _members.size(); ++i) {
            // For members 0 and 2 with equal keys the map ends up with 2. The views point into the
            // members' own strings, which is why the map is filled only after _members is
            // complete.
            _byKey.insert_or_assign(std::string_view(_members[i].key), i);
        }
    }

    // The hosts of a compatible set with their load records, once per set.
    const CandidateList& Resolved(const SharedHostSet& hosts) {
        // The reference returned stays good while more sets are added, since unordered_map doesn't
        // move its elements on a rehash. AddToPass relies on that when it stores the address.
        auto [at, added] = _resolved.try_emplace(hosts.Identity());
        if (added) {
            HostLoadIndex::Cursor cursor = _loads->Sweep();
            at->second.reserve(hosts.size());
            // A candidate holds the address of the host name inside the set, so the set has to
            // live as long as the cached list.
            for (const auto& host : hosts) at->second.push_back({&host, cursor.Find(host)});
        }
        return at->second;
    }

    static void AddAllowed(const CandidateFilter& filter, const CandidateList& all,
                           CandidateList& out) {
        for (const Candidate& candidate : all) {
            if (filter.Allows(*candidate.host)) out.push_back(candidate);
        }
    }

    // `ownPreferred` marks a preferred set made for this VM alone.
    void AddToPass(const Member& member, CandidateFilter filter, bool ownPreferred) {
        if (filter.extra && filter.extra->empty()) filter.extra = nullptr;
        const CandidateList* shared = nullptr;
        if (filter.AllowsAll()) {
            shared = &Resolved(*filter.compatible);
        } else if (!ownPreferred && filter.failed->empty()) {
            auto [at, added] = _sharedLists.try_emplace(
                FilterKey{filter.compatible->Identity(), filter.preferred, filter.extra});
            if (added) AddAllowed(filter, Resolved(*filter.compatible), at->second);
            shared = &at->second;
        }
        _pass.vms.push_back(member.vm);
        _pass.keys.push_back(&member.key);
        _pass.typeNames.push_back(member.type);
        _pass.filters.push_back(filter);
        _pass.shared.push_back(shared);
    }

    void Choose(bool onePerHost) {
        // One buffer serves every VM without a shared list, so a list returned from it holds only
        // until the next such VM is asked for. It is declared outside the lambda so that the
        // returned reference outlives the call.
        CandidateList own;
        const std::function<const CandidateList&(size_t)> candidates =
            [this, &own](size_t i) -> const CandidateList& {
            if (const CandidateList* shared = _pass.shared[i]) return *shared;
            const CandidateFilter& filter = _pass.filters[i];
            own.clear();
            AddAllowed(filter, Resolved(*filter.compatible), own);
            return own;
        };
        PassChoiceInput choice{_pass.vms, _pass.keys,     _pass.typeNames, candidates,
                               _in.types, _passList, _in.recommended};
        // Only the Mossel form keeps one VM per host.
        ChoosePassHosts(choice, _mossel && onePerHost);
    }

    bool PassOne() {
        // Prepare added nothing to _pass in this case, so there is no choice to run and the
        // members are passed on as records instead.
        if (_failover.empty()) {
            // The record only carries the VM on to the next pass.
            for (const Member& member : _members) {
                if (member.type) {
                    AddNotPlacedVm(member.key, "VmCannotPlace", *member.type,
                                   PlacementFault::InvalidState, _passList);
                }
            }
            return false;
        }
        QUILLET_LOG(Log(), Level::Verbose,
                    _mossel ? "SPE Pass 1: respect host preference and %1 failover hosts"
                            : "Pass 1: respect host preference and %1 failover hosts",
                    _failover.size());
        // Runs on what Prepare put into _pass; the later passes fill it in RunPass.
        Choose(true);
        if (_passList.empty()) {
            QUILLET_LOG(Log(), Level::Verbose, "All VMs (%1) are processed in pass 1",
                        _in.vms.size());
            return true;
        }
        if (_mossel && !_in.recommended.empty()) {
            QUILLET_LOG(Log(), Level::Trivia,
                        "[mossel-ha] SPE Pass 1:  Total MOSSEL VMs processed= %1 ",
                        _in.recommended.size());
        }
        return false;
    }

    // Builds the candidates of every VM the last pass left and runs the host
    // choice over them. `clearHistory` names the log lines for a VM that has
    // failed on every compatible host, or is null when histories stay.
    void RunPass(const HostSet& preferred, const HostSet* extraExcluded, bool onePerHost,
                 bool clearHistory, bool faultDomains) {
        // Both are dropped together because _pass.shared points into _sharedLists. The list keys
        // are set addresses, and a new set may get the address of one that is gone, so a list from
        // an earlier pass could otherwise be taken for this one's.
        _pass.Clear();
        _sharedLists.clear();
        const std::string myHostId = faultDomains ? _in.source.GetMyHostId() : std::string();
        const std::string localHostId =
            faultDomains ? _in.source.GetLocalHostId() : std::string();
        // Each filter keeps the address of its set in this vector. At most one set is added per
        // record, so the reserve rules out a reallocation that would leave those addresses
        // dangling.
        if (faultDomains) _pass.faultDomainHosts.reserve(_passList.size());
        for (const auto& record : _passList) {
            auto found = _byKey.find(std::string_view(record.vm));
            if (found == _byKey.end()) continue;
            const Member& member = _members[found->second];
            const SharedHostSet& compatible = *member.compatible;
            // `preferred` is held by address until Choose returns. Callers may pass a temporary
            // HostSet, as it lives until the whole RunPass call ends.
            CandidateFilter filter{&preferred, &Lookup(_failed, record.vm), extraExcluded,
                                   &compatible};
            if (faultDomains) {
                HostSet& fdHosts = _pass.faultDomainHosts.emplace_back();
                for (const auto& host : _in.source.GetFaultDomainHosts(record.vm)) {
                    QUILLET_LOG(Log(), Level::Trivia,
                                "PreferredFdHost for Dralo fault domain : %1", host);
                    // The id from GetMyHostId is entered as the one from GetLocalHostId and other
                    // ids unchanged; the filter compares these names with the compatible hosts.
                    fdHosts.insert(host == myHostId ? localHostId : host);
                }
                // Replaces the group-wide set. If the source names no fault-domain hosts the set
                // is empty, which the filter reads as no preference.
                filter.preferred = &fdHosts;
            }
            AddToPass(member, filter, faultDomains);
            const CandidateList* shared = _pass.shared.back();
            // Example for pass 3 as the last pass: compatible {h1,h2} and failed {h1,h2} leave no
            // candidate, so the history is cleared. A VM with no compatible hosts at all is left
            // out, as it has nothing to retry.
            if (clearHistory && !compatible.empty() &&
                (shared ? shared->empty() : _pass.filters.back().Empty())) {
                // Changes the source only. _failed was read once in Run and isn't read again, so
                // the VM still has no candidates in this pass.
                const bool cleared = _in.source.ClearExecutionHistory(record.vm);
                if (_mossel && cleared) {
                    QUILLET_LOG(Log(), Level::Verbose,
                                "[mossel-ha] Cleared history for MOSSEL vm %1 as failover "
                                "failed on all hosts",
                                record.vm);
                } else if (_mossel) {
                    QUILLET_LOG(Log(), Level::Error,
                                "[mossel-ha] Failed to clear execution history for MOSSEL vm %1",
                                record.vm);
                } else if (cleared) {
                    QUILLET_LOG(Log(), Level::Verbose,
                                "Cleared history for vm %1 as failover failed on all hosts",
                                record.vm);
                } else {
                    QUILLET_LOG(Log(), Level::Error,
                                "Failed to clear execution history for vm %1", record.vm);
                }
            }
        }
        // The loop above reads these records and Choose writes new ones for the VMs it can't
        // place, so the clearing belongs exactly between the two.
        _passList.clear();
        Choose(onePerHost);
    }

    bool PassTwo() {
        QUILLET_LOG(Log(), Level::Verbose,
                    _mossel ? "SPE Pass 2: respect fault domain hosts"
                            : "Pass 2: respect fault domain hosts");
        const HostSet* mosselHosts = MosselExcluded(
            "[mossel-ha] SPE Pass 2: %1 host(s) are not preferred as  they have MOSSEL VMs.");
        // The empty set is only a filler here, since with fault domains on each VM's filter gets
        // its own preferred set.
        RunPass(HostSet(), mosselHosts, true, false, true);
        if (_passList.empty()) {
            QUILLET_LOG(Log(), Level::Verbose, "All Vms are placed (%1) in pass 2",
                        _in.vms.size());
            return true;
        }
        if (_mossel && !_in.recommended.empty()) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "[mossel-ha] SPE Pass 2:  Total MOSSEL VMs processed = %1 ",
                        _in.recommended.size());
        }
        return false;
    }

    void PassThree() {
        QUILLET_LOG(Log(), Level::Verbose, "Pass 3: use all compatible hosts - notPreferredHosts");
        const HostSet* mosselHosts = MosselExcluded(
            "[mossel-ha] Pass 3: %1 host(s) are not preferred asthey have MOSSEL VMs.");
        // Both flags depend on whether pass 4 can follow. With Mossel hosts kept out, one VM per
        // host still holds and histories stay; without them this is the last pass, so hosts may be
        // shared and histories of VMs without candidates are cleared.
        RunPass(HostSet(), mosselHosts, mosselHosts != nullptr, mosselHosts == nullptr, false);
        if (_passList.empty()) {
            QUILLET_LOG(Log(), Level::Verbose, "All Vms are placed (%1) in pass 3",
                        _in.vms.size());
            return;
        }
        // Non-null means that some hosts were held back, so the remaining VMs get one more try on
        // just those hosts.
        if (mosselHosts) {
            PassFour();
            return;
        }
        MoveToNotPlaced();
        if (_mossel) {
            QUILLET_LOG(Log(), Level::Trivia,
                        "[mossel-ha] SPE Pass 3 : Not All MOSSEL Vms are placed (%1)",
                        _in.vms.size());
        }
    }

    void PassFour() {
        QUILLET_LOG(Log(), Level::Verbose,
                    "[mossel-ha] SPE Pass 4: Use Hosts having MOSSEL Vms - notPreferredHosts");
        // Offers just the hosts held back before. With Mossel hosts {h1} and compatible {h1,h2},
        // pass 3 offers h2 and pass 4 offers h1. The set can't be empty here, which matters
        // because an empty one would allow all compatible hosts.
        RunPass(_mosselHosts, nullptr, false, true, false);
        if (_passList.empty()) {
            QUILLET_LOG(Log(), Level::Verbose, "[mossel-ha] All Vms are placed (%1) in pass 4",
                        _in.vms.size());
            return;
        }
        MoveToNotPlaced();
        QUILLET_LOG(Log(), Level::Verbose,
                    "[mossel-ha] SPE Pass 4 : Not All MOSSEL Vms are placed (%1)  at end of "
                    "pass 4",
                    _in.notPlaced.size());
    }

    // The Mossel hosts to keep out of this pass, or null when there are none.
    const HostSet* MosselExcluded(const char* logText) {
        // Returns null rather than the empty set because PassThree takes a non-null result as the
        // sign that pass 4 has hosts to offer.
        if (!_mossel || _mosselHosts.empty()) return nullptr;
        QUILLET_LOG(Log(), Level::Verbose, logText, HostListText(_mosselHosts));
        return &_mosselHosts;
    }

    void MoveToNotPlaced() {
        // Appends, so entries already in the caller's list are kept.
        for (auto& record : _passList) _in.notPlaced.push_back(std::move(record));
        _passList.clear();
    }

    // Although the reference is const, the run changes the vms, recommended and notPlaced lists
    // reached through it.
    const GroupInput& _in;
    const bool _mossel;
    HostLoadTable _table;
    std::optional<HostLoadIndex> _loads;  // over _table, once it is built
    // When empty, pass 1 chooses no hosts and only hands the members on.
    HostSet _failover;
    HostSetMap _failed;
    // Filled in the Mossel form only and not updated as VMs are placed, so it shows the state at
    // the start of the run.
    HostSet _mosselHosts;
    std::vector<Member> _members;  // in group order; reserved once, so keys stay put
    std::unordered_map<std::string_view, size_t> _byKey;  // into _members
    // What the passes derive from the compatible sets, by their identity: the
    // resolved sets for the whole group, the filtered ones for one pass.
    std::unordered_map<const void*, CandidateList> _resolved;
    std::unordered_map<FilterKey, CandidateList, FilterKeyHash> _sharedLists;
    PassVms _pass;
    // The link between passes: filled by a host choice, read and cleared by the next RunPass, and
    // emptied into notPlaced at the end.
    NotPlacedList _passList;
};
}  // namespace

// Runs at most three passes and honours PMem preferences. After a true result some VMs may still
// be in in.notPlaced, so the caller has to look at both lists.
bool PlaceGroup(const GroupInput& in) {
    return Group(in, false).Run();
}

// Skips the PMem preference, keeps hosts that already have Mossel VMs for a fourth pass, and puts
// one VM on a host until the last pass relaxes that.
bool PlaceMosselGroup(const GroupInput& in) {
    return Group(in, true).Run();
}

}  // namespace Brix::Placement

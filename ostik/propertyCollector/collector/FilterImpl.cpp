#include "ostik/propertyCollector/collector/PropertyCollectorImpl.h"

#include "ostik/typeSystem/MoRef.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Ostik::PropertyCollectorInt {

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace {

std::string SessionScopedId() {
    Activation* activation = Activation::GetCurrent();
    if (!activation || !activation->GetSession()) throw Quillet::WrongThreadException("Wrong Thread");
    return MakeSessionScopedMoId(activation->GetSession());
}

Ref<PropertyProviderGraph::Rules> CompileOne(Q::FilterSpec* spec) {
    Ref<DataArray<Q::FilterSpec>> specs(DataArray<Q::FilterSpec>::CreateEmpty());
    specs->Append(spec);
    Activation* activation = Activation::GetCurrent();
    return Ref<PropertyProviderGraph::Rules>(
        new PropertyProviderGraph::Rules(activation ? activation->GetVersion() : nullptr, specs.GetPtr(), false));
}

}  // namespace

FilterImpl::FilterImpl(PropertyCollectorImpl* collector, Q::FilterSpec* spec, bool partialUpdates,
                       int32_t historySize)
    : ManagedObjectImpl(SessionScopedId()),
      _collector(collector),
      _adapterServer(collector->GetAdapterServer()),
      _spec(spec),
      _partialUpdates(partialUpdates),
      _historySize(historySize),
      _rules(CompileOne(spec)),
      _mutex(collector->GetMutex()) {}

FilterImpl::~FilterImpl() = default;

void FilterImpl::GetSpec(Ref<Q::FilterSpec>& result) { result = _spec; }

std::string FilterImpl::Describe() {
    if (!_collector) return "null";
    return "(" + ToString() + ", " + _collector->GetSessionKey() + ")";
}

void FilterImpl::DestroyPropertyFilter() {
    Ref<FilterImpl> self(this);
    bool destroyNow = false;
    {
        std::lock_guard<std::mutex> lock(*_mutex);
        if (_collector) destroyNow = Ref<PropertyCollectorImpl>(_collector)->RequestFilterDestroy(this);
    }
    if (destroyNow) Teardown();
}

void FilterImpl::NotifyChange(MoRef* object, bool destroyed) {
    std::lock_guard<std::mutex> lock(*_mutex);
    if (!_collector) {
        QUILLET_LOG(CollectorLogger(), Level::Info,
                    "NotifyChange for %1: ignoring filter '%2' as it has been marked as destroyed and will be freed "
                    "later.",
                    object->GetId(), Describe());
        return;
    }
    const bool traced = IsTaskObject(object);
    if (traced) {
        QUILLET_LOG(CollectorLogger(), Level::Verbose, "NotifyChange called on %1 for MoID %2 with destroyed = %3",
                    Describe(), object->GetId(), destroyed);
    }
    if (!destroyed) {
        const bool inserted = _triggered.emplace(object->GetId(), object).second;
        if (traced) {
            if (inserted) {
                QUILLET_LOG(CollectorLogger(), Level::Verbose, "Added %1 to FilterImpl::_triggered", object->GetId());
                ++_traceCount;
            } else {
                QUILLET_LOG(CollectorLogger(), Level::Verbose, "%1 is already in FilterImpl::_triggered",
                            object->GetId());
            }
        }
    } else {
        _destroyed.emplace(object->GetId(), object);
    }
    _collector->AddTriggeredFilter(this);
}

void FilterImpl::NotifyMultiChange(const std::vector<Ref<MoRef>>& objects) {
    std::lock_guard<std::mutex> lock(*_mutex);
    if (!_collector) return;
    bool anyTraced = false;
    for (const auto& object : objects) {
        if (!IsTaskObject(object.GetPtr())) continue;
        anyTraced = true;
        QUILLET_LOG(CollectorLogger(), Level::Verbose, "NotifyMultiChange called on %1 with %2 in the set",
                    Describe(), object->GetId());
    }
    if (anyTraced) ++_traceCount;
    for (const auto& object : objects) _triggered.emplace(object->GetId(), object);
    _collector->AddTriggeredFilter(this);
}

void FilterImpl::AbortPending() {
    if (_updateChecker) _updateChecker->AbortPending();
}

bool FilterImpl::ComputeUpdate(Activation* activation, int64_t from, int64_t to, int32_t& remaining,
                               Q::UpdateSet* updates) {
    ActivationScope current(activation, Activation::GetCurrent());
    Ref<Q::FilterUpdate> update(new Q::FilterUpdate());
    update->filter = GetMoRef();
    update->GetObjectSet();
    update->GetMissingSet();
    bool changed = false;
    bool failed = false;
    try {
        if (!_updateChecker) {
            _updateChecker = new PropertyProviderGraph::UpdateChecker(_adapterServer.GetPtr(), this, _rules.GetPtr(),
                                                                      _partialUpdates, _historySize, to);
        } else if (!_updateChecker->HasPendingUpdates()) {
            RefMap triggered, destroyed;
            {
                std::lock_guard<std::mutex> lock(*_mutex);
                triggered.swap(_triggered);
                destroyed.swap(_destroyed);
            }
            for (auto& [id, object] : triggered) _updateChecker->ObjectChanged(object.GetPtr(), false);
            for (auto& [id, object] : destroyed) _updateChecker->ObjectChanged(object.GetPtr(), true);
        }
        if (_traceCount > 0) {
            QUILLET_LOG(CollectorLogger(), Level::Verbose, "Computing update for filter %1, version %2 -> %3.",
                        Describe(), from, to);
        }
        changed = _updateChecker->GetUpdates(from, to, remaining, update.GetPtr());
    } catch (const Quillet::Exception&) {
        changed = false;
        failed = true;
    }
    if (!failed && (update->objectSet->GetLength() > 0 || update->missingSet->GetLength() > 0)) {
        updates->GetFilterSet()->Append(update.GetPtr());
        if (remaining >= 0) remaining -= static_cast<int32_t>(update->objectSet->GetLength());
    }
    if (_traceCount > 0) {
        --_traceCount;
        QUILLET_LOG(CollectorLogger(), Level::Verbose, "Calculated update on filter %1, newVersion: %2", Describe(),
                    changed);
    }
    return changed;
}

void FilterImpl::Teardown() {
    Ref<PropertyProviderGraph::UpdateChecker> checker = std::move(_updateChecker);
    _updateChecker = nullptr;
    checker = nullptr;
    _adapterServer->UnregisterObject(this);
    Ref<Q::FilterSpec> spec;
    {
        std::lock_guard<std::mutex> lock(*_mutex);
        spec = std::move(_spec);
        _spec = nullptr;
        _triggered.clear();
    }
}

}  // namespace Ostik::PropertyCollectorInt

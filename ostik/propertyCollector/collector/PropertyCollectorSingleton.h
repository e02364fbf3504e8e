#pragma once
// The process-wide collector "propertyCollector": it owns nothing and hands
// every call to the calling session's own collector, made on the session's
// first call and kept in the session, so sessions never see each other's
// filters, tokens or waits.

#include <string>

#include "ostik/propertyCollector/collector/PropertyCollectorImpl.h"

namespace Ostik::PropertyCollectorInt {

class PropertyCollectorSingleton : public virtual Core::PropertyCollector, public ManagedObjectImpl {
public:
    // The sessions' collectors run their passes and time-outs on scheduler,
    // the collectors' default (GetCollectorScheduler) when null.
    PropertyCollectorSingleton(const std::string& id, ObjectRegistry* adapterServer,
                               Scheduler* scheduler = nullptr);

    const Type* GetType() const override { return Core::PropertyCollector::_GetStaticType(); }

    void GetFilter(Quillet::Ref<DataArray<MoRef>>& result) override;
    void CreateFilter(Q::FilterSpec* spec, bool partialUpdates, Quillet::Ref<MoRef>& result) override;
    void RetrieveProperties(DataArray<Q::FilterSpec>* specSet, Quillet::Ref<DataArray<Q::ObjectContent>>& result) override;
    void CheckForUpdates(const Quillet::Optional<std::string>& version, Quillet::Ref<Q::UpdateSet>& result) override;
    void WaitForUpdates(const Quillet::Optional<std::string>& version, Quillet::Ref<Q::UpdateSet>& result) override;
    void CancelWaitForUpdates() override;
    void WaitForUpdatesEx(const Quillet::Optional<std::string>& version, Q::WaitOptions* options,
                          Quillet::Ref<Q::UpdateSet>& result) override;
    void RetrievePropertiesEx(DataArray<Q::FilterSpec>* specSet, Q::RetrieveOptions* options,
                              Quillet::Ref<Q::RetrieveResult>& result) override;
    void ContinueRetrievePropertiesEx(const std::string& token, Quillet::Ref<Q::RetrieveResult>& result) override;
    void CancelRetrievePropertiesEx(const std::string& token) override;
    void CreatePropertyCollector(Quillet::Ref<MoRef>& result) override;
    void DestroyPropertyCollector() override;

    // The calling session's collector; InvalidStateException for a closed session.
    Quillet::Ref<Core::PropertyCollector> GetSessionCollector();

private:
    // The session's collector, or a new one stored nowhere when the session is closed.
    Quillet::Ref<Core::PropertyCollector> SessionOrTransient();

    Quillet::Ref<ObjectRegistry> _adapterServer;
    const Quillet::Ref<Scheduler> _scheduler;
};

void CreatePropertyCollectorSingleton(const std::string& id, ObjectRegistry* adapterServer,
                                      Quillet::Ref<PropertyCollectorSingleton>& out,
                                      Scheduler* scheduler = nullptr);

}  // namespace Ostik::PropertyCollectorInt

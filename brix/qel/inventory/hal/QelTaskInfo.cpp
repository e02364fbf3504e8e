/*
 * Turns the update chain's property changes into task info on channels. HandleUpdates filters a
 * set down to task objects, writes either a whole info or a single field into the channel of each,
 * and wakes waiters only after the whole set is applied. The filter comes from the connection's
 * service content, so that has to be loaded before GetFilterSpec is called.
 */
#include "brix/qel/inventory/hal/QelTaskInfo.h"

#include <vector>

#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"

using Quillet::Ref;
namespace Q = Ostik::Core::PropertyCollector_;

void QelTaskInfoPublisher::HandleUpdates(Ostik::DataArray<Q::ObjectUpdate>* updates) {
    std::vector<Ref<TaskInfoChannel>> touched;
    // Keeps each channel once, however many of its fields changed, and the reference holds it
    // until the notification at the end.
    auto touch = [&](TaskInfoChannel* channel) {
        for (const Ref<TaskInfoChannel>& seen : touched)
            if (seen.GetPtr() == channel) return;
        touched.emplace_back(channel);
    };
    const std::string taskType = Zund::Task::_GetStaticType()->GetName();
    for (size_t i = 0; i < updates->GetLength(); ++i) {
        Q::ObjectUpdate* update = updates->Get(i);
        // A task that leaves the filter writes nothing, so its channel keeps the info it last had.
        if (!update->obj || update->kind == Q::ObjectUpdate_::Kind::leave) continue;
        const Ostik::ManagedObjectType* type = update->obj->GetManagedType();
        if (!type || type->GetName() != taskType) continue;
        for (size_t c = 0; update->changeSet && c < update->changeSet->GetLength(); ++c) {
            Q::Change* change = update->changeSet->Get(c);
            const std::string& name = change->name;
            // The try covers one change: HostNotReachable drops that change and the loop goes on
            // with the next.
            try {
                if (name == "info") {
                    Ref<TaskInfoChannel> channel =
                        GetChannelForUpdate(update->obj.GetPtr(), true);
                    if (!channel) continue;
                    // The cast gives null for an unset value or one of another type, and
                    // SetTaskInfo then receives null.
                    channel->SetTaskInfo(
                        dynamic_cast<Zund::TaskInfo*>(change->val.GetPtr()));
                    touch(channel.GetPtr());
                } else if (name.compare(0, 5, "info.") == 0) {
                    Ref<TaskInfoChannel> channel =
                        GetChannelForUpdate(update->obj.GetPtr(), false);
                    if (!channel) continue;
                    // The five characters of the prefix are cut off: "info.state" is applied as
                    // "state".
                    channel->ApplyChange(name.substr(5), change->val.GetPtr());
                    touch(channel.GetPtr());
                }
            } catch (const Ostik::Fault::HostNotReachable::Exception&) {
            }
        }
    }
    for (const Ref<TaskInfoChannel>& channel : touched) channel->NotifyWaiters();
}

Ref<Q::FilterSpec> QelTaskInfoPublisher::GetFilterSpec() {
    Ref<Zund::ServiceInstanceContent> content = _connection.GetServiceContent();
    if (!content || !content->taskManager)
        throw Ostik::Fault::HostCommunication::Exception();
    return MakeRecentTaskFilter(content->taskManager.GetPtr());
}

bool QelTaskInfoPublisher::StartFeed(std::function<void()> ready) {
    ready();
    return true;
}

void QelTaskInfoPublisher::StopFeed() {
    ResetChannels(nullptr);
}

// The datastore monitor's rules from lumd's updates to change records, its
// name and path tables, and the count of accessible datastores that the
// election's goodness follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brix/qel/inventory/DatastoreGoodness.h"

namespace {

using Brix::Notifications::DsStateChange;
using Brix::Notifications::Notification;
using Quillet::Ref;

Ref<DsStateChange> Record(const std::string& path, int32_t type, int accessible = -1,
                          const std::string& hostId = "") {
    Ref<DsStateChange> change(new DsStateChange(path));
    change->changeType = type;
    if (accessible >= 0) change->accessible = accessible == 1;
    change->hostId = hostId;
    return change;
}

TEST(LocalDatastoreCounter, CountsThisHostsAccessibleDatastores) {
    struct Step {
        const char* name;
        std::vector<Ref<DsStateChange>> records;
        std::vector<uint32_t> reports;  // all reports so far
    };
    const std::vector<Step> steps = {
        {"an accessible datastore is added", {Record("/a", DsStateChange::Added, 1)}, {1}},
        {"an inaccessible one is added", {Record("/b", DsStateChange::Added, 0)}, {1, 1}},
        {"another host's records do not count",
         {Record("/c", DsStateChange::Added, 1, "host-9"),
          Record("/a", DsStateChange::Updated, 0, "host-9")},
         {1, 1}},
        {"an unchanged accessibility reports nothing",
         {Record("/a", DsStateChange::Updated, 1), Record("/b", DsStateChange::Locked)},
         {1, 1}},
        {"one notification, one report", 
         {Record("/b", DsStateChange::Updated, 1), Record("/d", DsStateChange::Added, 1)},
         {1, 1, 3}},
        {"inaccessible again", {Record("/a", DsStateChange::Updated, 0)}, {1, 1, 3, 2}},
        {"a removal and a disabling",
         {Record("/b", DsStateChange::Removed), Record("/d", DsStateChange::Disabled)},
         {1, 1, 3, 2, 0}},
    };
    std::vector<uint32_t> reports;
    Ref<Brix::Inventory::LocalDatastoreCounter> counter(
        new Brix::Inventory::LocalDatastoreCounter(
            [&](uint32_t count) { reports.push_back(count); }));
    for (const Step& step : steps) {
        Ref<Notification<DsStateChange>> notification(
            new Notification<DsStateChange>(step.records.begin(), step.records.end()));
        counter->Handle(notification.GetPtr());
        EXPECT_EQ(reports, step.reports) << step.name;
    }
}

}  // namespace

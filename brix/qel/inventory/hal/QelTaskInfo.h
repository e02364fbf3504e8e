#pragma once
// Task information of the tasks that the agent starts on its own host: the
// publisher follows the host's recent tasks through the update chain and
// writes each task's info into its channel; a QelTaskInfoListener waits on
// one such task.

#include <string>

#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxTaskInfo.h"

class QelTaskInfoPublisher : public TaskInfoPublisher, public QelHalPropertyListener {
  public:
    // Of connection, which owns it.
    explicit QelTaskInfoPublisher(HalConnection& connection)
        : TaskInfoPublisher(std::string()), _connection(connection) {}

    // Also gets the updates of filters that no listener owns.
    void HandleUpdates(Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*
                           updates) override;
    Quillet::Ref<Ostik::Core::PropertyCollector_::FilterSpec> GetFilterSpec() override;
    bool WantsPartialUpdates() override { return true; }

  protected:
    ~QelTaskInfoPublisher() override = default;
    // The updates come through the chain's filter: nothing to start.
    bool StartFeed(std::function<void()> ready) override;
    void StopFeed() override;

  private:
    HalConnection& _connection;
};

// Waits on a task of connection's host through that connection's publisher;
// adapter polls the task when its updates stop.
class QelTaskInfoListener : public TaskInfoListener {
  public:
    QelTaskInfoListener(HalConnection& connection, Ostik::StubAdapter* adapter)
        : TaskInfoListener(connection.GetPublisher(), "__localhost__", adapter) {}
};

#pragma once
// A cluster configuration that the cluster manager applied, with the HA
// options parsed from it. Built once and never changed; it never leaves the
// process.

#include <utility>

#include "brix/qel/cluster/HovaOptions.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Notifications {

class ClusterConfigChange : public Quillet::ObjectImpl {
  public:
    ClusterConfigChange(Quillet::Ref<Ostik::Any> config, Brix::HovaOptions options)
        : config(std::move(config)), options(std::move(options)) {}

    // A Brix::ConfigInfoEx, held by its base: the generated header clashes
    // with the agent's own types.
    const Quillet::Ref<Ostik::Any> config;
    const Brix::HovaOptions options;
};

}  // namespace Brix::Notifications

#pragma once
// An HA configuration with the cluster's default VM settings and per-VM
// settings, applied to a configuration cache.

#include <cstdint>
#include <map>
#include <string>

#include "quillet/system/Ref.h"

namespace Brix::Policies {
class ClusterConfigCache;
}
namespace Zund::Cluster {
class HovaVmSettings;
}

namespace IsolationTest {

void ApplyConfig(Brix::Policies::ClusterConfigCache& cache,
                 Quillet::Ref<Zund::Cluster::HovaVmSettings> defaults,
                 const std::map<std::string, Quillet::Ref<Zund::Cluster::HovaVmSettings>>& perVm,
                 bool hostMonitoring, int32_t shutdownTimeoutSec);

}  // namespace IsolationTest

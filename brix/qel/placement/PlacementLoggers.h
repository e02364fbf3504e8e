#pragma once
// The placement modules' logger "Placement", made on first use.

namespace Quillet::Service {
class Logger;
}

namespace Brix::Placement {

Quillet::Service::Logger* GetPlacementLogger();

}  // namespace Brix::Placement

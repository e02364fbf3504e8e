#pragma once
// The generated schema modules, registered once per process, and the served
// version of the agent's own service module with its methods.

#include <vector>

namespace Ostik {
class ManagedMethod;
class Version;
}  // namespace Ostik

namespace FuzzBrix {

// The newest public version of the brix module; registers the modules first.
const Ostik::Version* Version();
// Every method of the module's managed types that the version knows, in the
// types' table order, so an index names the same method in every run.
const std::vector<const Ostik::ManagedMethod*>& Methods();

}  // namespace FuzzBrix

#pragma once
// The managed-object framework's front end to the process's feature-state
// table: a cached, logged lookup by feature name, which is the type
// registry's feature hook.

#include <string>

namespace Ostik {

// True when the table has the feature and it is on; an unknown name is off.
bool IsFeatureEnabled(const std::string& name);

// Installs IsFeatureEnabled as the type registry's hook (also done by a
// static initializer of this unit); before the type system starts.
void InstallFeatureSwitch();

}  // namespace Ostik

#pragma once
// Registration of every schema module of bindings/schema with the type
// system. main and test fixtures call RegisterAllSchemaModules once, after
// installing the feature-switch hook; nothing depends on static initialisers
// or on the linker keeping an object file.

namespace Bindings {

// Hands every unit to the type registry, the framework's own first, then
// the generated ones, modules dependencies first; later calls do nothing.
void RegisterSchemaUnits();

// RegisterSchemaUnits, then Ostik::InitTypeSystem, which registers the
// versions of every module and then its types, dependencies first.
void RegisterAllSchemaModules();

}  // namespace Bindings

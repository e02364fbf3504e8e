#pragma once
// Reading and writing framework values through a SerializeVisitor, walked by
// the expected types of the type system; the configuration text form is the
// store the system uses (ConfigSerializeVisitor.h).
//
// The reader builds boxed primitives, arrays, data objects and references,
// checks required properties, unifies data objects of keyed properties that
// occur more than once under one key, and hands the required properties that
// the store's version cannot have held to a result filter once the walk is
// done.

#include <cstdint>
#include <string>

#include "quillet/main/config/Config.h"
#include "quillet/system/Ref.h"

namespace Ostik {

class Any;
class ResultFilter;
class SerializeVisitor;
class Version;

// Values nested deeper than this are refused (FileFormatException), so a
// crafted store cannot exhaust the thread's stack.
constexpr int32_t kMaxConfigValueDepth = 128;

// Null version: no filtering. When the store holds no root value the result
// is left as it was.
void ReadWithSerializeVisitor(Quillet::Ref<Any>& result, SerializeVisitor& visitor,
                              ResultFilter* filter, const Version* version,
                              const std::string& defaultServerGuid);

// The version is the one named by "_ostik_config_serialize_version" in the
// view when present (an unknown name falls back to defaultVersion), else
// defaultVersion.
void DeserializeFromConfig(Quillet::Ref<Any>& result, Quillet::Service::Config::View* view,
                           const std::string& rootPath, uint8_t serverGuids,
                           ResultFilter* filter, const Version* defaultVersion,
                           const std::string& defaultServerGuid);

// The write-mode mirror of the reader: what the version does not know is
// left out. A null value writes nothing.
void WriteWithSerializeVisitor(const Any* value, SerializeVisitor& visitor,
                               const Version* version);

// Writes the value at rootPath of the view, and the version's name beside it
// when a version is given.
void SerializeToConfig(const Any* value, Quillet::Service::Config::View* view,
                       const std::string& rootPath, uint8_t serverGuids,
                       const Version* version);

}  // namespace Ostik

#pragma once
// Data objects as XML text for storage and messages: written as SOAP XML,
// read back through the SOAP reader (completed by the result filter) with
// the configuration text form as the fallback for text that is not SOAP.

#include <string>

#include "quillet/system/Ref.h"

namespace Ostik {
class Any;
class DataObject;
class Version;

// The SOAP XML text of the object for the version; empty for a null object.
// The second form writes for the newest version of the object's module.
void SerializeToString(std::string& result, const DataObject* object, const Version* version);
void SerializeToString(std::string& result, const DataObject* object);
}  // namespace Ostik

// The value read from the text, or null for an empty text. Text that the
// SOAP reader refuses is read as the configuration text form under "val";
// with throwErrors false a text that is not XML at all gives null instead of
// the parse error. A type mismatch in the configuration form gives what was
// read so far, whatever the flag.
void KvxUtil_DeserializeObject(Quillet::Ref<Ostik::Any>& result, const std::string& text,
                               bool throwErrors);

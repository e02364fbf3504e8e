#pragma once
// The counter registry: the process-wide, name-ordered directory of published
// counter values, each pointing at the publisher that produces its current
// value. Values are registered in groups; queries (Query.h) find them by
// name or pattern.

#include <cstdint>
#include <string>
#include <vector>

#include "quillet/main/perfCounter/Accumulator.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::PerfCounter {

class Query;

struct ValuePair {
    bool valid = false;
    int64_t value = -1;
};
using MetadataList = std::vector<Ref<Metadata>>;
using ValuePairList = std::vector<ValuePair>;

// Produces the current values of a group, in the order asked.
class GroupPublisher : public virtual Object {
public:
    virtual void GetValues(const MetadataList& metadata, ValuePairList& out) = 0;

protected:
    ~GroupPublisher() = default;
};

// The value of one single registered value.
class ValueSource : public virtual Object {
public:
    virtual ValuePair GetValue(Metadata* metadata) = 0;

protected:
    ~ValueSource() = default;
};

// A registration; releasing the last reference removes its values.
class RegistryItem : public virtual Object {
public:
    // Once per registration; later calls do nothing.
    virtual void Unregister() = 0;

protected:
    ~RegistryItem() = default;
};

class Registry : public virtual Object {
public:
    virtual void RegisterSingle(Metadata* metadata, ValueSource* source,
                                Ref<RegistryItem>& out) = 0;
    // Names must start with "/", not end with "/" and have no empty
    // segment (InvalidArgumentException with the name); a name met twice
    // or already registered gives AlreadyExistsException. A refused group
    // leaves the registry unchanged.
    virtual void RegisterGroup(const MetadataList& metadata, GroupPublisher* publisher,
                               Ref<RegistryItem>& out) = 0;
    // A path ending in "/" lists the next level below it (entries end in "/"
    // when they have values below them); any other path lists itself when it
    // is a value name. Appends to out and returns the number appended.
    virtual uint32_t List(const std::string& path, std::vector<std::string>& out) = 0;
    virtual void CreateNamesQuery(const std::vector<std::string>& names, Ref<Query>& out) = 0;
    // A pattern of the Perl syntax that must match whole value names; a
    // pattern the library rejects raises its error and adds nothing.
    virtual void CreateRegexQuery(const std::string& pattern, bool caseSensitive,
                                  Ref<Query>& out) = 0;

protected:
    ~Registry() = default;
};

// Made on first use, never destroyed.
Registry* GetRegistry();
// A registry of one's own, as tests use.
void CreateRegistry(Ref<Registry>& out);

}  // namespace Quillet::PerfCounter

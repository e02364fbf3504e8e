#pragma once
// Queries over the counter registry: a list of exact value names, or a
// regular expression that must match whole value names. A query keeps its
// selection between runs and matches again only after the registry changed.

#include <cstdint>
#include <map>
#include <string>

#include "quillet/main/perfCounter/Accumulator.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::PerfCounter {

class QueryResult final : public ObjectImpl {
public:
    QueryResult(Metadata* metadata, bool valid, int64_t value)
        : _metadata(metadata), _valid(valid), _value(value) {}

    Metadata* GetMetadata() const { return _metadata.GetPtr(); }
    bool IsValid() const { return _valid; }
    int64_t GetValue() const { return _value; }

    // "{ [type:0x...] _metadata(...), _value(...) }", "NaN" when not valid.
    std::string ToString() const override;

private:
    Ref<Metadata> _metadata;  // none when metadata is not included
    bool _valid;
    int64_t _value;
};

using QueryResultMap = std::map<std::string, Ref<QueryResult>>;

class Query : public virtual Object {
public:
    enum Option : uint32_t {
        IncludeMetadata = 0,  // on at creation
        FetchValues = 1,      // on at creation; off: every value invalid, -1
    };

    // InvalidArgumentException for another index.
    virtual bool GetOption(uint32_t index) = 0;
    virtual void SetOption(uint32_t index, bool value) = 0;
    // Adds the selected values to results, keeping an entry already there;
    // returns the number of values read, kept duplicates included.
    virtual uint32_t Execute(QueryResultMap& results) = 0;

protected:
    ~Query() = default;
};

}  // namespace Quillet::PerfCounter

#pragma once
// The result filter of the agent: a table of default property values, loaded
// at start-up from "kvxResultFilter.xml" in the agent's installation
// directory, that completes objects read from text written in a version
// that lacked those properties.

#include <map>
#include <string>

#include "ostik/soap/ResultFilter.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {
class Any;
class DataProperty;
}  // namespace Ostik

// The agent's installation directory, where the filter file lies.
extern const char kKvxResultFilterDirectory[];

class KvxResultFilter : public virtual Ostik::ResultFilter, public Quillet::ObjectImpl {
  public:
    using Table = std::map<const Ostik::DataProperty*, Quillet::Ref<Ostik::Any>>;

    explicit KvxResultFilter(Table table) : _table(std::move(table)) {}

    // Each pair gets a copy of its default, or a value taken from its own
    // object for the few properties whose default depends on it. An error of
    // setting is logged and rethrown.
    void FillProperties(const Ostik::MissingPropertyList& missing) override;

  private:
    Quillet::Ref<Ostik::Any> FindDefault(const Ostik::DataProperty* property,
                                         Ostik::DataObject* object) const;

    const Table _table;
};

// Loads the table from directory + "kvxResultFilter.xml" and installs the
// process-wide filter. A missing, malformed or empty file is logged and
// gives false; no filter is installed then.
bool KvxResultFilter_Init(const std::string& directory = kKvxResultFilterDirectory);

// The process-wide filter; null before KvxResultFilter_Init succeeded.
Quillet::Ref<KvxResultFilter> KvxResultFilter_Get();

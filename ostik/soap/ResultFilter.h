#pragma once
// The result filter: completes the required properties that a reader left
// unset because the stored text was written in a version that lacks them.
// The readers collect (property, object) pairs during the walk and hand the
// whole list to the filter once, after a successful read.

#include <vector>

#include "ostik/typeSystem/Values.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {

class DataProperty;

// A required property that the text's version does not know, left unset in
// its object.
struct MissingPropertyEntry {
    const DataProperty* property;
    Quillet::Ref<DataObject> object;
};
using MissingPropertyList = std::vector<MissingPropertyEntry>;

class ResultFilter : public virtual Quillet::Object {
  public:
    // Sets a value on each pair's object where the filter knows one; pairs it
    // knows nothing about stay unset. Errors of setting pass to the reader's
    // caller.
    virtual void FillProperties(const MissingPropertyList& missing) = 0;

  protected:
    ~ResultFilter() = default;
};

}  // namespace Ostik

#pragma once
// The compact text of a set of one namespace's versions: "c" + four hex
// digits identifying the codec's version list, "r", then the run lengths of
// present and absent versions as Fibonacci codewords packed in base64 digits.

#include <string>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {

class Version;

class VersionSetCodec : public Quillet::RefCountedImpl {
public:
    explicit VersionSetCodec(std::vector<Version*> versions);
    ~VersionSetCodec() override;

    // Members outside the codec's list cannot be named and are left out.
    std::string Encode(const std::vector<Version*>& subset) const;
    // The versions a text names, in the codec's order; a malformed text, or
    // one made against another list, throws InvalidArgumentException.
    std::vector<Version*> Decode(const std::string& text) const;

    const std::string& GetCodecId() const { return _codecId; }
    const std::vector<Version*>& GetVersions() const { return _versions; }

    // "c" and the folded MD5 of the concatenated full wire names.
    static std::string ComputeCodecId(const std::vector<std::string>& fullWireNames);

private:
    std::vector<Version*> _versions;  // each holds one reference
    std::string _codecId;
};

}  // namespace Ostik

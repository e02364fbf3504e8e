#pragma once
// XML storage of configurations. The document's root element carries the
// primary tree ("ConfigRoot" in files written here; any name is read); each
// node is an element named after it, its key the attribute "id", a leaf's
// value the element's text. Values with outer white space, or enclosed in
// double quotes, are written inside an added pair of double quotes.

#include <cstdint>
#include <string>

#include "quillet/main/config/ConfigBackend.h"
#include "quillet/main/config/ConfigBase.h"

namespace Quillet::Service {

class XmlConfigImpl : public ConfigBase {
public:
    // strict: the parser's node and size limits apply.
    XmlConfigImpl(ConfigBackend* backend, bool pretty, bool strict);

    // Replaces the primary tree by the stored content. A missing plain file
    // gives an empty configuration; an unreadable one is an error.
    void Load() override;
    // Writes the primary tree to the storage.
    bool Save() override;
    bool IsScratch() const override { return false; }

    const std::string& GetRootElementName() const { return _rootElementName; }

private:
    std::string _rootElementName = "ConfigRoot";
    bool _pretty;
    bool _strict;
};

class ScratchConfigImpl : public ConfigBase {
public:
    void Load() override;
    bool Save() override;
    bool IsScratch() const override { return true; }
};

// flags: ConfigFlagCompact, ConfigFlagGzip. The configuration is not loaded.
void CreateXmlFileConfig(const std::string& path, int32_t bufferSize, uint32_t flags,
                         Ref<Config>& out);
// Loads from and saves to the caller's string, which must outlive the
// configuration's loads and saves.
void CreateXmlConfigFromString(std::string& text, Ref<Config>& out, bool strict);

}  // namespace Quillet::Service

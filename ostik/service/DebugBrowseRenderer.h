#pragma once
// The inside of the object browser's pages: type and method names, property
// rows, values, arrays, links and method tables. One renderer per request;
// it only reads.

#include <map>
#include <string>

#include "ostik/service/DebugBrowseAdapter.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Ostik {

class Any;
class DataObject;
class ManagedMethod;
class Type;

using DebugBrowseValues = std::map<std::string, Quillet::Ref<Any>>;

class DebugBrowseRenderer : public Quillet::ObjectImpl {
  public:
    static constexpr const char* kPropertyRow =
        "<tr><td class=\"c2\">%2</td><td class=\"c1\">%1</td><td>%3</td></tr>";
    static constexpr const char* kArrayRow = "<tr><td class=\"clean\">%3</td></tr>";

    DebugBrowseRenderer(bool pravlMode, bool displayObjectName, const Version* version,
                        DebugBrowseResolve resolve, Quillet::Service::Logger* logger,
                        Quillet::Session* session, const std::string& basePath);

    bool IsPravlMode() const { return _pravlMode; }
    const Version* GetVersion() const { return _version; }
    Quillet::Session* GetSession() const { return _session.GetPtr(); }
    const std::string& GetBasePath() const { return _basePath; }
    Quillet::Service::Logger* GetLogger() const { return _logger.GetPtr(); }

    std::string GetMappedName(const Type* type) const;
    std::string GetMethodName(const ManagedMethod* method) const;
    std::string GetNameStringFromMORef(const MoRef* moRef) const;

    void RenderProperty(const std::string& name, const Type* type, Any* value, const MoRef* moRef,
                        const std::string& path, const std::string& rowFormat,
                        Quillet::Writer& writer, bool linkMode, bool secret) const;
    void RenderArray(const std::string& name, const Type* elementType, Any* value,
                     const MoRef* moRef, const std::string& path, Quillet::Writer& writer,
                     bool linkMode) const;
    void RenderDataObjectRows(const MoRef* moRef, DataObject* object, const std::string& path,
                              Quillet::Writer& writer, bool linkMode) const;
    std::string RenderDataObjectTable(const MoRef* moRef, DataObject* object,
                                      const std::string& path) const;
    // Every property read is stored in values, set or not.
    void RenderManagedObject(ManagedObject* object, Quillet::Writer& writer,
                             DebugBrowseValues& values) const;

  private:
    std::string DataObjectLink(const MoRef* moRef, const std::string& path,
                               const std::string& text) const;
    template <class T>
    void RenderPrimitiveArray(Any* value, Quillet::Writer& writer) const;
    void RenderDataArray(const std::string& name, const Type* elementType, Any* value,
                         const MoRef* moRef, const std::string& path, Quillet::Writer& writer,
                         bool linkMode) const;

    bool _pravlMode;
    bool _displayObjectName;
    const Version* _version;
    DebugBrowseResolve _resolve;
    Quillet::Ref<Quillet::Service::Logger> _logger;
    Quillet::Ref<Quillet::Session> _session;
    std::string _basePath;
};

void WriteText(Quillet::Writer& writer, const std::string& text);
// A value as XML for the page: an element of that name, in the version.
std::string SerializeForPage(const Any* value, const Version* version, const std::string& name,
                             uint32_t visitorOptions);

// Writes the array cell: the first five rows show, the rest open with "(more...)".
class DebugBrowseArrayCell {
  public:
    explicit DebugBrowseArrayCell(Quillet::Writer& writer);
    // Before each element.
    void Next();
    ~DebugBrowseArrayCell();

  private:
    Quillet::Writer& _writer;
    size_t _index = 0;
};

}  // namespace Ostik

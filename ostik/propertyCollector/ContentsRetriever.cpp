/*
 * Drives a Graph and collects the contents its nodes emit into pages. FillPage steps the graph,
 * which calls Update on a node's helper to fetch contents and report traversal properties, and
 * Emit to pass the contents to AddResult. What does not fit waits in _overflow for the next page.
 * Helpers keep a plain pointer to the retriever and must not be used after it is gone.
 */
#include "ostik/propertyCollector/ContentsRetriever.h"

#include "quillet/system/Exception.h"
#include "ostik/propertyCollector/Internal.h"
#include "ostik/propertyCollector/propertyProvider/PropertyProvider.h"
#include "ostik/typeSystem/MoRef.h"

namespace Ostik::PropertyProviderGraph {

using Core::PropertyCollector_::MissingProperty;

ContentsRetriever::ContentsRetriever(ObjectSource* source, Rules* rules, int32_t maxObjects)
    : _source(source), _rules(rules), _maxObjects(maxObjects <= 0 ? -1 : maxObjects) {}

ContentsRetriever::~ContentsRetriever() {
    // The graph's nodes point at the helpers.
    _graph.reset();
}

// The graph is built on the first call and later calls resume it where it stopped.
bool ContentsRetriever::FillPage(Quillet::Ref<DataArray<ObjectContent>>& out) {
    if (!_graph) _graph = std::make_unique<Graph>(_rules.GetPtr(), this);
    out = nullptr;
    _page = DataArray<ObjectContent>::CreateEmpty();
    PropertyCollectorInt::MoveHeld(_overflow, *_page, _maxObjects);
    // Stops at the first object that does not fit. With pages of 2 and three objects, the third
    // lands in _overflow and the result is false; with two objects the steps run out and the
    // result is true.
    while (_overflow.empty() && _graph->Step()) {}
    out = _page;
    return _overflow.empty();
}

void ContentsRetriever::AddResult(ObjectContent* content) {
    if (_maxObjects >= 0 && _page->GetLength() >= static_cast<uint32_t>(_maxObjects)) {
        _overflow.emplace_back(content);
    } else {
        _page->Append(content);
    }
}

Graph::NodeHelper* ContentsRetriever::CreateNodeHelper(MoRef* object, NodeType* type, bool) {
    Quillet::Ref<NodeHelper> helper(new NodeHelper(object, type, this));
    // The graph gets a plain pointer, so this reference is what keeps the helper alive.
    _helpers.push_back(helper);
    return helper.GetPtr();
}

void ContentsRetriever::NodeHelper::Update(bool included, Graph::UpdateReceiver* receiver) {
    _included = included;
    // Contents already held are not fetched again; such a call only refreshes _included.
    if (_content) return;
    try {
        Quillet::Ref<PropertyProvider> provider = _retriever->_source->LookupObject(_ref.GetPtr());
        if (!provider) {
            receiver->Gone();
            return;
        }
        provider->RetrieveContents(_nodeType->_fetchPaths, nullptr, false, nullptr, false, _content);
        if (!_content || !_nodeType->_flags.hasTraversalPaths) return;
        // Keeps the property list alive while the receiver is being called.
        Quillet::Ref<ObjectContent> content = _content;
        const auto& props = content->GetPropSet()->elements;
        for (size_t i = props.size(); i-- > 0;) {
            auto* property = static_cast<DynamicProperty*>(props[i].GetPtr());
            if (_nodeType->IsTraversalPath(property->name, false)) {
                receiver->OnChange(property->name, property->val.GetPtr());
            }
        }
    } catch (const Quillet::Exception&) {
        // The object has no content: neither reported nor followed.
        _content = nullptr;
    }
}

void ContentsRetriever::NodeHelper::Emit() {
    // Contents of an object not included stay held, so a later inclusion can still emit them.
    if (!_included || !_content) return;
    // Moving the contents out means one fetch is reported at most once.
    Quillet::Ref<ObjectContent> content = std::move(_content);
    if (!_nodeType->_flags.hasTraversalOnlyPaths) {
        _retriever->AddResult(content.GetPtr());
        return;
    }
    // Trimming builds a new object and leaves the fetched one unchanged.
    Quillet::Ref<ObjectContent> trimmed(new ObjectContent());
    trimmed->obj = content->obj;
    // All paths were fetched for traversal alone, so the object is reported with two empty sets.
    if (!_nodeType->_flags.hasReportedPaths) {
        trimmed->GetPropSet();
        trimmed->GetMissingSet();
    } else {
        DataArray<DynamicProperty>* props = content->GetPropSet();
        if (props->elements.empty()) {
            trimmed->propSet = props;
        } else {
            for (const Quillet::Ref<Any>& p : props->elements) {
                if (!_nodeType->IsTraversalOnlyPath(static_cast<DynamicProperty*>(p.GetPtr())->name, false)) {
                    trimmed->GetPropSet()->Append(p.GetPtr());
                }
            }
            // Called for its effect, so that the set exists even when each property was filtered
            // out.
            trimmed->GetPropSet();
        }
        DataArray<MissingProperty>* missing = content->GetMissingSet();
        for (const Quillet::Ref<Any>& m : missing->elements) {
            if (!_nodeType->IsTraversalOnlyPath(static_cast<MissingProperty*>(m.GetPtr())->path, false)) {
                trimmed->GetMissingSet()->Append(m.GetPtr());
            }
        }
        trimmed->GetMissingSet();
    }
    _retriever->AddResult(trimmed.GetPtr());
}

}  // namespace Ostik::PropertyProviderGraph

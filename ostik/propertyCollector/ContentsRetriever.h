#pragma once
// A one-off retrieval: walks the graph of the rules once and hands out the
// reported objects' current contents in pages of at most a given size.

#include <cstdint>
#include <memory>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "bindings/pravl/pravl.query.h"
#include "ostik/propertyCollector/Graph.h"
#include "ostik/propertyCollector/ObjectSource.h"

namespace Ostik::PropertyProviderGraph {

using ObjectContent = Core::PropertyCollector_::ObjectContent;

class ContentsRetriever : public Quillet::ObjectImpl, public virtual Graph::NodeHelperFactory {
public:
    class NodeHelper : public Quillet::ObjectImpl, public virtual Graph::NodeHelper {
    public:
        NodeHelper(MoRef* reference, NodeType* nodeType, ContentsRetriever* retriever)
            : _ref(reference), _nodeType(nodeType), _retriever(retriever) {}
        void Update(bool included, Graph::UpdateReceiver* receiver) override;
        void Emit() override;
        void Removed() override {}

        Quillet::Ref<MoRef> _ref;
        NodeType* _nodeType;
        ContentsRetriever* _retriever;
        bool _included = false;
        Quillet::Ref<ObjectContent> _content;
    };

    // maxObjects <= 0: unlimited pages.
    ContentsRetriever(ObjectSource* source, Rules* rules, int32_t maxObjects);
    ~ContentsRetriever() override;

    // The next page; true when nothing is left.
    bool FillPage(Quillet::Ref<DataArray<ObjectContent>>& out);
    Graph::NodeHelper* CreateNodeHelper(MoRef* object, NodeType* type, bool root) override;

private:
    void AddResult(ObjectContent* content);

    Quillet::Ref<ObjectSource> _source;
    std::vector<Quillet::Ref<NodeHelper>> _helpers;
    Quillet::Ref<Rules> _rules;
    std::unique_ptr<Graph> _graph;
    int32_t _maxObjects;
    Quillet::Ref<DataArray<ObjectContent>> _page;
    std::vector<Quillet::Ref<ObjectContent>> _overflow;
};

}  // namespace Ostik::PropertyProviderGraph

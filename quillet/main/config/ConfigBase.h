#pragma once
// The common implementation of configurations: the two trees of nodes, the
// view over them, and the path operations.

#include <string>
#include <vector>

#include "quillet/main/config/Config.h"
#include "quillet/system/Optional.h"

namespace Quillet::Service {

class ConfigBackend;

class ConfigBase : public virtual Config, public ObjectImpl {
public:
    // A tree node. Children are sorted by name, then key, a keyless node
    // before every keyed one of the same name; (name, key) is unique among
    // siblings. A node has either a value or children, never both.
    class Node : public ObjectImpl {
    public:
        Node(std::string n, Optional<std::string> k) : name(std::move(n)), key(std::move(k)) {}

        // "name" or "name[key]".
        std::string ListedName() const;
        // Position of (name, key) among the children, or where it would go.
        size_t LowerBound(const std::string& n, const Optional<std::string>& k) const;
        Node* FindChild(const std::string& n, const Optional<std::string>& k) const;

        std::string name;
        Optional<std::string> key;
        Optional<std::string> value;
        Ref<Node> parent;
        std::vector<Ref<Node>> children;
        bool valid = true;
    };

    class ViewBase : public virtual View, public ObjectImpl {
    public:
        ViewBase(Node* primaryRoot, Node* defaultsRoot, std::string path);

        bool GetInt(const std::string& path, int32_t& out) override;
        bool GetUInt(const std::string& path, uint32_t& out) override;
        bool GetInt64(const std::string& path, int64_t& out) override;
        bool GetBool(const std::string& path, bool& out) override;
        bool GetDouble(const std::string& path, double& out) override;
        bool GetString(const std::string& path, std::string& out) override;
        void Set(const std::string& path, const std::string& value) override;
        void SetInt(const std::string& path, int32_t value) override;
        void SetInt64(const std::string& path, int64_t value) override;
        void SetBool(const std::string& path, bool value) override;
        void SetDouble(const std::string& path, double value) override;
        bool Remove(const std::string& path) override;
        bool HasValue(const std::string& path) override;
        bool GetView(const std::string& path, Ref<View>& out) override;
        void Copy(const std::string& path, View* source) override;
        void Merge(View* source, bool keepExisting) override;
        bool GetChildren(const std::string& path, std::vector<std::string>& out) override;
        bool GetChildren(const std::string& path, const std::string& name,
                         std::vector<std::string>& out) override;
        void Attach(const std::string& path, Config* source) override;
        void GetNextKey(const std::string& path, std::string& out) override;

        using View::GetBool;
        using View::GetDouble;
        using View::GetInt;
        using View::GetInt64;
        using View::GetString;
        using View::GetUInt;
        using View::GetView;
        using View::HasValue;
        using View::Remove;
        using View::Set;
        using View::SetBool;
        using View::SetDouble;
        using View::SetInt;
        using View::SetInt64;

        // This view's node in the primary tree, or null.
        Node* GetNode();
        bool GetDefaultsView(const std::string& path, Ref<View>& out);

        const std::string& GetPath() const { return _path; }
        Node* GetPrimaryRoot() const { return _primaryRoot.GetPtr(); }

    private:
        Node* PrimaryNode();
        Node* DefaultsNode();
        // The value at path, or null when neither tree has one.
        const std::string* FindValue(const std::string& path);
        // The node at path below this view, created as needed.
        Node* CreatePath(const std::string& path);
        std::string Join(const std::string& path) const;

        Ref<Node> _primaryNode;
        Ref<Node> _defaultsNode;
        Ref<Node> _primaryRoot;
        Ref<Node> _defaultsRoot;
        std::string _path;
        std::string _separator = "/";
    };

    ConfigBase();
    ~ConfigBase() override;

    void GetRootView(Ref<View>& out) override;
    bool GetView(const std::string& path, Ref<View>& out) override;
    using Config::GetView;
    void GetDefaultsView(Ref<View>& out) override;
    bool GetDefaultsView(const std::string& path, Ref<View>& out) override;

protected:
    Node* PrimaryRoot() const { return _primaryRoot.GetPtr(); }
    // Removes the whole primary tree.
    void ClearPrimary();

    Ref<ViewBase> _rootView;
    Ref<ConfigBackend> _backend;
    std::string _separator = "/";

private:
    Ref<Node> _primaryRoot;
    Ref<Node> _defaultsRoot;
};

// Detaches the node from its parent and every descendant from the tree,
// breaking the parent/child reference cycles; a root only loses its content.
void DetachConfigNode(ConfigBase::Node* node);

// Splits a path into (name, key) components; throws InvalidArgumentException
// for a component whose '[' is not closed at its end.
struct PathComponent {
    std::string name;
    Optional<std::string> key;
};
std::vector<PathComponent> SplitConfigPath(const std::string& path);

}  // namespace Quillet::Service

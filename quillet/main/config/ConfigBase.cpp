/*
 * Keeps settings in two trees of nodes, a primary one and a defaults one that is read when the
 * primary has no value at a path. A view is a path plus references to both roots; it splits the
 * path into components, walks down through sorted siblings by binary search, and caches the node
 * it reaches until that node is marked invalid. Writes go through CreatePath, which adds missing
 * nodes in sorted position. Parent and child hold counted references to each other, so a discarded
 * subtree has to go through DetachConfigNode, which breaks those cycles and sets the mark that the
 * caches check.
 */
#include "quillet/main/config/ConfigBase.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "quillet/main/config/ConfigBackend.h"
#include "quillet/system/Exception.h"

namespace Quillet::Service {

using Node = ConfigBase::Node;

namespace {

// Byte-wise name order; no key before any key; then byte-wise key order.
int Compare(const std::string& name, const Optional<std::string>& key, const Node& node) {
    int c = name.compare(node.name);
    if (c != 0) return c;
    if (!key.IsSet()) return node.key.IsSet() ? -1 : 0;
    if (!node.key.IsSet()) return 1;
    return key->compare(*node.key);
}

// An empty component list yields start itself, which is how the paths "" and "/" address a view's
// own node. A missing step or a null start gives null.
Node* Resolve(Node* start, const std::vector<PathComponent>& components) {
    Node* node = start;
    for (const PathComponent& c : components) {
        if (!node) return nullptr;
        node = node->FindChild(c.name, c.key);
    }
    return node;
}

// The duplicate check comes before the links are set, so a refused child is never tied to the
// parent. Inserting at the lower bound keeps the siblings sorted, which the binary search and
// MergeNodes depend on.
void InsertChild(Node* parent, const Ref<Node>& child) {
    size_t at = parent->LowerBound(child->name, child->key);
    if (at < parent->children.size() && Compare(child->name, child->key, *parent->children[at]) == 0)
        throw InvalidArgumentException();
    child->parent = parent;
    parent->children.insert(parent->children.begin() + static_cast<std::ptrdiff_t>(at), child);
}

// Copies source's content (value or children, recursively) into target, which
// is empty. Iterative over an explicit list of pending pairs.
void DeepCopyInto(const Node* source, Node* target) {
    std::vector<std::pair<const Node*, Node*>> pending{{source, target}};
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        if (from->value.IsSet()) {
            to->value = *from->value;
            continue;
        }
        to->children.reserve(from->children.size());
        for (const Ref<Node>& child : from->children) {
            Ref<Node> copy(new Node(child->name, child->key));
            copy->parent = to;
            to->children.push_back(copy);  // same order as the sorted source
            // Plain pointers are enough in the list: the source tree holds the child, and the copy
            // was just stored in its parent's children.
            pending.emplace_back(child.GetPtr(), copy.GetPtr());
        }
    }
}

void ThrowNotAnInteger() { throw NumberFormatException("Config Value not an integer"); }
void ThrowOutOfRange() { throw NumberRangeException("Config Value out of range"); }

// The whole text has to be a decimal number: "12" passes, "12x" and "" do not. Format is tested
// before range, so a huge number with trailing letters is reported as not an integer. errno is
// cleared first because strtoll sets it only on overflow.
long long ParseInteger(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0') ThrowNotAnInteger();
    if (errno == ERANGE) ThrowOutOfRange();
    return v;
}

// False for an empty path or one made only of slashes, which would address the view itself instead
// of a node below it.
bool HasNameCharacter(const std::string& path) {
    return path.find_first_not_of('/') != std::string::npos;
}

// %g keeps six significant digits, so 1234567 is stored as 1.23457e+06.
std::string FormatDouble(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// Merges source into target and leaves source unchanged. Both nodes must be of the same kind: a
// value on one side only is refused, even when the other side is merely empty. With keepExisting,
// a value already in target wins; otherwise source's value replaces it.
void MergeNodes(Node* target, const Node* source, bool keepExisting) {
    if (target->value.IsSet()) {
        if (!source->value.IsSet())
            throw InvalidArgumentException("merge target expected a value at " + target->name);
        if (!keepExisting) target->value = *source->value;
        return;
    }
    if (source->value.IsSet())
        throw InvalidArgumentException("merge target did not expect a value at " + target->name);

    // Walks both sorted lists in step, so the result is sorted without another pass. Target
    // children a, c and source children b, c give a, a copy of b, then c merged from both. An
    // exhausted side forces c to the sign that takes from the other.
    std::vector<Ref<Node>> merged;
    merged.reserve(target->children.size() + source->children.size());
    size_t t = 0, s = 0;
    while (t < target->children.size() || s < source->children.size()) {
        int c;
        if (t == target->children.size())
            c = 1;
        else if (s == source->children.size())
            c = -1;
        else
            c = Compare(target->children[t]->name, target->children[t]->key, *source->children[s]);
        if (c < 0) {
            merged.push_back(target->children[t++]);
        } else if (c > 0) {
            // Copied, not shared, because a node has a single parent and source keeps its own.
            const Node* from = source->children[s++].GetPtr();
            Ref<Node> copy(new Node(from->name, from->key));
            copy->parent = target;
            DeepCopyInto(from, copy.GetPtr());
            merged.push_back(copy);
        } else {
            MergeNodes(target->children[t].GetPtr(), source->children[s].GetPtr(), keepExisting);
            merged.push_back(target->children[t++]);
            ++s;
        }
    }
    // Until this swap target keeps its old list, so the indexes into it stay usable during the
    // walk.
    target->children.swap(merged);
}

}  // namespace

// ---- nodes and paths ---------------------------------------------------

std::string Node::ListedName() const { return key.IsSet() ? name + "[" + *key + "]" : name; }

// Binary search in which children before lo sort below (n, k) and those from hi on do not. The
// result equals children.size() when (n, k) sorts after them all.
size_t Node::LowerBound(const std::string& n, const Optional<std::string>& k) const {
    size_t lo = 0, hi = children.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (Compare(n, k, *children[mid]) > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// LowerBound also gives a position when nothing matches, so the child found there is compared once
// more.
Node* Node::FindChild(const std::string& n, const Optional<std::string>& k) const {
    size_t at = LowerBound(n, k);
    if (at < children.size() && Compare(n, k, *children[at]) == 0) return children[at].GetPtr();
    return nullptr;
}

// Empty pieces are skipped, so leading, trailing and doubled slashes have no effect:
// "/a//b[0001]/" gives a without a key and b with key 0001. The split at '/' comes first, so a key
// cannot contain a slash.
std::vector<PathComponent> SplitConfigPath(const std::string& path) {
    std::vector<PathComponent> components;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        if (slash > pos) {
            std::string part = path.substr(pos, slash - pos);
            size_t open = part.find('[');
            if (open == std::string::npos) {
                components.push_back({std::move(part), {}});
            } else {
                if (part.back() != ']' || part.size() - 1 <= open) throw InvalidArgumentException();
                // For "b[0001]" the size is 7 and open is 1, so the key has 7 - 1 - 2 = 4
                // characters. "b[]" gives a key that is set but empty, which is a different node
                // from plain "b".
                components.push_back(
                    {part.substr(0, open), Optional<std::string>(part.substr(open + 1, part.size() - open - 2))});
            }
        }
        pos = slash + 1;
    }
    return components;
}

void DetachConfigNode(Node* node) {
    // Erasing the node from its parent may drop the last other reference to it, and its fields are
    // still used after that.
    Ref<Node> hold(node);
    std::vector<Ref<Node>> pending;
    pending.swap(node->children);
    node->value.Unset();
    if (Node* parent = node->parent.GetPtr()) {
        // The position is looked up by name and key, so neither may change while a node is in a
        // tree. The pointer comparison makes sure that this very node is erased.
        size_t at = parent->LowerBound(node->name, node->key);
        if (at < parent->children.size() && parent->children[at].GetPtr() == node)
            parent->children.erase(parent->children.begin() + static_cast<std::ptrdiff_t>(at));
        node->parent = nullptr;
        // Views that cached this node see the cleared flag and resolve their path again. A root
        // has no parent and stays valid, so views can go on using it after it is emptied.
        node->valid = false;
    }
    // Children are released only after their own children are gone, so no
    // release ever recurses.
    while (!pending.empty()) {
        Ref<Node> n = std::move(pending.back());
        pending.pop_back();
        // The grandchildren move to the list before n is released, which leaves n with no children
        // to destroy.
        for (Ref<Node>& c : n->children) pending.push_back(std::move(c));
        n->children.clear();
        n->parent = nullptr;
        n->valid = false;
        n->value.Unset();
    }
}

// ---- views -------------------------------------------------------------

ConfigBase::ViewBase::ViewBase(Node* primaryRoot, Node* defaultsRoot, std::string path)
    : _primaryRoot(primaryRoot), _defaultsRoot(defaultsRoot), _path(std::move(path)) {}

// Doubled slashes are harmless here, since SplitConfigPath drops empty pieces: "/" joined with "a"
// is "//a", the same node as "/a".
std::string ConfigBase::ViewBase::Join(const std::string& path) const {
    return _path + _separator + path;
}

// A missing node is not remembered: a null cache is resolved again on the next call, so the view
// notices when its path is created later, even through another view.
Node* ConfigBase::ViewBase::PrimaryNode() {
    if (!_primaryNode || !_primaryNode->valid)
        _primaryNode = Resolve(_primaryRoot.GetPtr(), SplitConfigPath(_path));
    return _primaryNode.GetPtr();
}

// The defaults tree is walked with the same path but has its own cache, since either node may
// exist or be detached without the other.
Node* ConfigBase::ViewBase::DefaultsNode() {
    if (!_defaultsNode || !_defaultsNode->valid)
        _defaultsNode = Resolve(_defaultsRoot.GetPtr(), SplitConfigPath(_path));
    return _defaultsNode.GetPtr();
}

Node* ConfigBase::ViewBase::GetNode() { return PrimaryNode(); }

// The fallback is decided per path, so a view whose primary node is missing still serves defaults.
// The pointer refers into the node and must be used before that value is changed or its node
// detached.
const std::string* ConfigBase::ViewBase::FindValue(const std::string& path) {
    std::vector<PathComponent> components = SplitConfigPath(path);
    Node* node = Resolve(PrimaryNode(), components);
    if (node && node->value.IsSet()) return &*node->value;
    node = Resolve(DefaultsNode(), components);
    if (node && node->value.IsSet()) return &*node->value;
    return nullptr;
}

// An empty string counts as a value here, while the numeric and boolean getters treat it as
// absent. When false is returned, out is left as it was.
bool ConfigBase::ViewBase::GetString(const std::string& path, std::string& out) {
    const std::string* value = FindValue(path);
    if (!value) return false;
    out = *value;
    return true;
}

// An empty primary value hides a default, because FindValue stops at the first value that is set;
// the result is then false. Text that is not a number throws instead of returning false.
bool ConfigBase::ViewBase::GetInt(const std::string& path, int32_t& out) {
    const std::string* value = FindValue(path);
    if (!value || value->empty()) return false;
    long long v = ParseInteger(*value);
    if (v < INT32_MIN || v > INT32_MAX) ThrowOutOfRange();
    out = static_cast<int32_t>(v);
    return true;
}

// Parsing in 64 bits lets the range check see the true number: 4294967295 is accepted, while
// 4294967296 and -1 are out of range.
bool ConfigBase::ViewBase::GetUInt(const std::string& path, uint32_t& out) {
    const std::string* value = FindValue(path);
    if (!value || value->empty()) return false;
    long long v = ParseInteger(*value);
    if (v < 0 || v > static_cast<long long>(UINT32_MAX)) ThrowOutOfRange();
    out = static_cast<uint32_t>(v);
    return true;
}

bool ConfigBase::ViewBase::GetInt64(const std::string& path, int64_t& out) {
    const std::string* value = FindValue(path);
    if (!value || value->empty()) return false;
    out = ParseInteger(*value);
    return true;
}

// Accepts only the words true and false, in any mix of ASCII case. Other text, such as "1" or
// "yes", throws.
bool ConfigBase::ViewBase::GetBool(const std::string& path, bool& out) {
    const std::string* value = FindValue(path);
    if (!value || value->empty()) return false;
    auto equalsIgnoringCase = [](const std::string& text, const char* word) {
        size_t i = 0;
        for (; word[i]; ++i) {
            if (i >= text.size()) return false;
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        // The word has ended, so the text must end too; otherwise "trueish" would pass as true.
        return i == text.size();
    };
    if (equalsIgnoringCase(*value, "true")) {
        out = true;
    } else if (equalsIgnoringCase(*value, "false")) {
        out = false;
    } else {
        throw NumberFormatException("Config Value not a boolean");
    }
    return true;
}

bool ConfigBase::ViewBase::GetDouble(const std::string& path, double& out) {
    const std::string* value = FindValue(path);
    if (!value || value->empty()) return false;
    const char* begin = value->c_str();
    char* end = nullptr;
    double v = std::strtod(begin, &end);
    if (end == begin || *end != '\0') throw NumberFormatException("Config value not a double");
    out = v;
    return true;
}

// Works in two stages: first the view's own node is created from the root if it is missing, then
// the path below it. Each stage follows existing nodes as far as they go and adds the rest.
Node* ConfigBase::ViewBase::CreatePath(const std::string& path) {
    auto create = [](Node* start, const std::string& created,
                     const std::vector<PathComponent>& components) -> Node* {
        Node* node = start;
        size_t i = 0;
        for (; i < components.size(); ++i) {
            Node* child = node->FindChild(components[i].name, components[i].key);
            if (!child) break;
            node = child;
        }
        if (i == components.size()) return node;
        Ref<Node> firstNew;
        try {
            for (; i < components.size(); ++i) {
                // A node with a value cannot take children. Only the deepest existing node can
                // trip this, since nodes added by the loop start without a value.
                if (node->value.IsSet())
                    throw InvalidArgumentException("Cannot create path " + created + ". Element " +
                                                   node->ListedName() + " already has value " +
                                                   *node->value);
                Ref<Node> child(new Node(components[i].name, components[i].key));
                InsertChild(node, child);
                if (!firstNew) firstNew = child;
                node = child.GetPtr();
            }
        } catch (...) {
            // Detaching the first new node takes everything created below it along, so a failed
            // stage leaves no partial branch.
            if (firstNew) DetachConfigNode(firstNew.GetPtr());
            throw;
        }
        return node;
    };
    Node* own = PrimaryNode();
    if (!own) {
        own = create(_primaryRoot.GetPtr(), _path, SplitConfigPath(_path));
        _primaryNode = own;
    }
    return create(own, path, SplitConfigPath(path));
}

// With "a/b" stored, setting "a" throws, because a node holds either a value or children. A
// missing path is created, and an existing value is replaced.
void ConfigBase::ViewBase::Set(const std::string& path, const std::string& value) {
    Node* node = CreatePath(path);
    if (!node->children.empty())
        throw InvalidArgumentException("Config::View::Set failed. Node " + path +
                                       " already has a child.");
    node->value = value;
}

void ConfigBase::ViewBase::SetInt(const std::string& path, int32_t value) {
    Set(path, std::to_string(value));
}

void ConfigBase::ViewBase::SetInt64(const std::string& path, int64_t value) {
    Set(path, std::to_string(value));
}

void ConfigBase::ViewBase::SetBool(const std::string& path, bool value) {
    Set(path, std::string(value ? "true" : "false"));
}

void ConfigBase::ViewBase::SetDouble(const std::string& path, double value) {
    Set(path, FormatDouble(value));
}

// Climbs while the node is its parent's only child, so no empty branch remains: if a/b/c is the
// only path under a, and a has siblings, removing c detaches a. The climb may pass above the
// view's own node; if it ends at the root, the root is just emptied.
bool ConfigBase::ViewBase::Remove(const std::string& path) {
    Node* node = Resolve(PrimaryNode(), SplitConfigPath(path));
    if (!node) return false;
    while (node->parent && node->parent->children.size() == 1) node = node->parent.GetPtr();
    DetachConfigNode(node);
    return true;
}

bool ConfigBase::ViewBase::HasValue(const std::string& path) { return FindValue(path) != nullptr; }

// The view is handed out even when its node does not exist; the result tells which. Writing
// through such a view creates the node.
bool ConfigBase::ViewBase::GetView(const std::string& path, Ref<View>& out) {
    Ref<ViewBase> view(new ViewBase(_primaryRoot.GetPtr(), _defaultsRoot.GetPtr(), Join(path)));
    bool exists = view->PrimaryNode() != nullptr;
    out = view;
    return exists;
}

// The defaults tree takes the primary place in the new view, so ordinary reads and writes act on
// the defaults. An empty tree stands behind it, which leaves lookups nothing to fall back to.
bool ConfigBase::ViewBase::GetDefaultsView(const std::string& path, Ref<View>& out) {
    Ref<Node> emptyRoot(new Node(std::string(), {}));
    Ref<ViewBase> view(new ViewBase(_defaultsRoot.GetPtr(), emptyRoot.GetPtr(), Join(path)));
    bool exists = view->PrimaryNode() != nullptr;
    out = view;
    return exists;
}

// Takes only what the source has in its own primary tree, not values it would read from defaults.
// A source without a node there is copied as empty content.
void ConfigBase::ViewBase::Copy(const std::string& path, View* source) {
    ViewBase* from = dynamic_cast<ViewBase*>(source);
    if (!from) throw InvalidArgumentException();
    // Copied aside first: the source may lie inside the subtree replaced here.
    Ref<Node> copy(new Node(std::string(), {}));
    if (Node* sourceNode = from->PrimaryNode()) DeepCopyInto(sourceNode, copy.GetPtr());
    Remove(std::string());
    Node* target = CreatePath(path);
    if (copy->value.IsSet()) {
        if (!target->children.empty()) {
            DetachConfigNode(copy.GetPtr());
            throw InvalidArgumentException("Config::View::Set failed. Node " + path +
                                           " already has a child.");
        }
        target->value = *copy->value;
        return;
    }
    // The target is empty at this point, so appending in the copy's order keeps the children
    // sorted. Each child gets its new parent before it moves.
    for (Ref<Node>& child : copy->children) {
        child->parent = target;
        target->children.push_back(std::move(child));
    }
    copy->children.clear();
}

// Both views must already have a node in their primary trees; nothing is created for a missing
// one.
void ConfigBase::ViewBase::Merge(View* source, bool keepExisting) {
    ViewBase* from = dynamic_cast<ViewBase*>(source);
    if (!from) throw InvalidArgumentException();
    Node* target = PrimaryNode();
    Node* sourceNode = from->PrimaryNode();
    if (!target || !sourceNode) throw InvalidArgumentException();
    MergeNodes(target, sourceNode, keepExisting);
}

// Names come in sorted order and carry their keys, as in "item[0001]", so each can be used as a
// path component. A missing node and a node without children both give false and an empty list.
bool ConfigBase::ViewBase::GetChildren(const std::string& path, std::vector<std::string>& out) {
    out.clear();
    Node* node = Resolve(PrimaryNode(), SplitConfigPath(path));
    if (!node) return false;
    for (const Ref<Node>& child : node->children) out.push_back(child->ListedName());
    return !out.empty();
}

bool ConfigBase::ViewBase::GetChildren(const std::string& path, const std::string& name,
                                       std::vector<std::string>& out) {
    out.clear();
    Node* node = Resolve(PrimaryNode(), SplitConfigPath(path));
    if (!node) return false;
    for (const Ref<Node>& child : node->children)
        if (child->name == name) out.push_back(child->ListedName());
    return !out.empty();
}

// Moves the content of source's primary tree below path instead of copying it, which leaves
// source's tree empty. The path must name a node that does not exist yet.
void ConfigBase::ViewBase::Attach(const std::string& path, Config* source) {
    if (!HasNameCharacter(path)) throw InvalidArgumentException();
    Ref<View> sourceRoot;
    source->GetRootView(sourceRoot);
    ViewBase* from = dynamic_cast<ViewBase*>(sourceRoot.GetPtr());
    if (!from) throw InvalidArgumentException();
    if (Resolve(PrimaryNode(), SplitConfigPath(path))) throw AlreadyExistsException();
    Node* target = CreatePath(path);
    Node* root = from->GetPrimaryRoot();
    if (root == target || root == _primaryRoot.GetPtr()) throw InvalidArgumentException();
    if (root->value.IsSet()) {
        target->value = *root->value;
        root->value.Unset();
        return;
    }
    // The target was just created and has no children, so the moved ones keep their sorted order.
    for (Ref<Node>& child : root->children) {
        child->parent = target;
        target->children.push_back(std::move(child));
    }
    root->children.clear();
}

// Proposes a key for a new sibling named by the last path component and creates nothing, so
// repeated calls give the same key until a node is added.
void ConfigBase::ViewBase::GetNextKey(const std::string& path, std::string& out) {
    if (!HasNameCharacter(path)) throw InvalidArgumentException();
    std::string trimmed = path.substr(0, path.find_last_not_of('/') + 1);
    size_t slash = trimmed.rfind('/');
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    std::string parentPath = slash == std::string::npos ? std::string() : trimmed.substr(0, slash);

    // Siblings are sorted by key within a name, so the last match has the greatest key. A missing
    // parent counts as having no matches, and the first key is then "0000".
    Node* parent = Resolve(PrimaryNode(), SplitConfigPath(parentPath));
    const Node* last = nullptr;
    if (parent) {
        for (const Ref<Node>& child : parent->children)
            if (child->name == name) last = child.GetPtr();
    }
    if (!last) {
        out = "0000";
        return;
    }
    // A keyless node sorts first among its name, so it is last only when no keyed one exists, and
    // then there is no key to count on from.
    if (!last->key.IsSet()) throw InvalidArgumentException();
    const std::string& key = *last->key;
    // Only the last four characters are counted up and any prefix is kept: "ab0041" gives
    // "ab0042". Padding to four digits keeps byte order equal to numeric order.
    if (key.size() >= 4) {
        std::string digits = key.substr(key.size() - 4);
        bool allDigits = true;
        int value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') allDigits = false;
            value = value * 10 + (c - '0');
        }
        if (allDigits && value != 9999) {
            char next[16];
            std::snprintf(next, sizeof next, "%04d", value + 1);
            out = key.substr(0, key.size() - 4) + next;
            return;
        }
    }
    // Appending makes a longer key that sorts after the old one: "9999" gives "99990000", and the
    // next call after that one is added gives "99990001".
    out = key + "0000";
}

// ---- configurations ----------------------------------------------------

ConfigBase::ConfigBase()
    : _primaryRoot(new Node(std::string(), {})), _defaultsRoot(new Node(std::string(), {})) {
    // Built in the body because _rootView is declared before the two roots and would be
    // initialized before they exist.
    _rootView = new ViewBase(_primaryRoot.GetPtr(), _defaultsRoot.GetPtr(), _separator);
}

// Releasing the roots alone would leave the parent and child cycles below them alive. A view that
// outlives the configuration still holds the roots and finds them empty.
ConfigBase::~ConfigBase() {
    DetachConfigNode(_primaryRoot.GetPtr());
    DetachConfigNode(_defaultsRoot.GetPtr());
}

void ConfigBase::ClearPrimary() { DetachConfigNode(_primaryRoot.GetPtr()); }

void ConfigBase::GetRootView(Ref<View>& out) { _rootView->GetView(std::string(), out); }

bool ConfigBase::GetView(const std::string& path, Ref<View>& out) {
    return _rootView->GetView(path, out);
}

void ConfigBase::GetDefaultsView(Ref<View>& out) { GetDefaultsView(std::string(), out); }

bool ConfigBase::GetDefaultsView(const std::string& path, Ref<View>& out) {
    return _rootView->GetDefaultsView(path, out);
}

// Replaces all earlier defaults, since the copy goes to the top of the defaults tree.
void SetConfigDefaults(Config* config, Config::View* source) {
    Ref<Config::View> defaults;
    config->GetDefaultsView(defaults);
    defaults->Copy("/", source);
}

}  // namespace Quillet::Service

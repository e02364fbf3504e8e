// Plug-in loading: order by requirements, then load each enabled plug-in
// from the program or from a library inside the plug-in base directory.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>

#include "quillet/main/service/AppImpl.h"
#include "quillet/main/service/Plugin.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/SharedLibrary.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::Service {

namespace {

// Tried as a second name when a library on disk has no entry under the configured or default one;
// a plug-in taken from the program itself gets no such second try.
constexpr const char* kFallbackEntry = "QuilletPluginEntry";

// Set once every loaded plug-in has been prepared.
std::atomic<bool> g_pluginsPrepared{false};

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Appends the suffix and upper-cases the first letter, so "audio" gives "AudioPluginEntry". The
// cast to unsigned char matters because toupper is undefined for negative char values.
std::string DefaultEntryName(const std::string& name) {
    std::string entry = name + "PluginEntry";
    entry[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(entry[0])));
    return entry;
}

}  // namespace

// Walks the requirements depth first and appends a plug-in only after everything it requires: if a
// requires b and b requires c, order becomes c, b, a. The visiting list holds the chain from the
// starting plug-in down to this one, so meeting a name already in it means the chain has closed on
// itself.
void AppImpl::ResolvePluginOrder(const std::string& name, const std::vector<std::string>& names,
                                 std::vector<std::string>& visiting,
                                 std::vector<std::string>& order) {
    if (Contains(visiting, name)) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "Cyclic dependency detected for plugin: %1",
                    name);
        throw Exception("Cyclic plugin dependency detected.");
    }
    visiting.push_back(name);
    std::string required;
    _rootView->GetString("plugins/" + name + "/requires", required);
    std::vector<std::string> tokens;
    Tokenize(required, tokens, " \r\n\t\f");
    for (const std::string& token : tokens) {
        // A requirement must be one of the names configured under "plugins"; any other ends the
        // loading with an exception.
        if (!Contains(names, token)) {
            QUILLET_LOG(_logger.GetPtr(), Level::Error, "Missing dependency [%1] for plugin [%2]",
                        token, name);
            throw NotFoundException("Missing required plugin.");
        }
        ResolvePluginOrder(token, names, visiting, order);
    }
    // A plug-in required from two sides is walked twice but listed once, at its first and earliest
    // position.
    if (!Contains(order, name)) order.push_back(name);
    // Taking the name off again lets two branches share a requirement: a may require b and c,
    // which both require d, without d being reported as a cycle.
    visiting.pop_back();
}

std::string AppImpl::ResolvePluginPath(const std::string& baseDir, const std::string& path) {
    namespace fs = std::filesystem;
    // Libraries come only from the configured directory, which must be
    // absolute: a relative path would depend on the working directory.
    fs::path base = fs::path(baseDir).lexically_normal();
    // Drops a trailing slash, so "/opt/plugins/" becomes "/opt/plugins"; the root "/" has no
    // relative part and stays as it is.
    if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
    if (baseDir.empty() || !base.is_absolute()) {
        throw InvalidArgumentException(FormatString(
            "Plugin library %1 refused: quillet/pluginBaseDir must name an absolute directory",
            path));
    }
    // An absolute path is taken as given, but has to pass the same test against the base as a
    // relative one.
    fs::path file = fs::path(path).is_absolute() ? fs::path(path) : base / path;
    file = file.lexically_normal();
    // With base "/opt/plugins", "sub/x.so" yields "sub/x.so" and is accepted, while "../x.so"
    // normalises to "/opt/x.so", yields "../x.so" and is refused. A path naming the base itself
    // yields "." and is refused too.
    fs::path inside = file.lexically_relative(base);
    if (inside.empty() || *inside.begin() == ".." || inside == ".") {
        throw InvalidArgumentException(FormatString(
            "Plugin library %1 refused: outside the plugin base directory %2", file.string(),
            base.string()));
    }
    return file.string();
}

// Settles the whole order before loading anything, so a cycle or a missing requirement raises its
// exception while no library has been loaded yet.
void AppImpl::LoadPlugins() {
    bool loadPlugins = true;
    _rootView->GetBool("quillet/loadPlugins", loadPlugins);
    if (!loadPlugins) return;
    bool loadDynamic = true;
    _rootView->GetBool("quillet/loadDynamicPlugins", loadDynamic);

    std::vector<std::string> names;
    _rootView->GetChildren("plugins", names);
    if (names.empty()) return;

    std::string baseDir;
    _rootView->GetString("quillet/pluginBaseDir", baseDir);
    if (!baseDir.empty()) {
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "Plugin base directory: %1", baseDir);
    }

    std::vector<std::string> order;
    for (const std::string& name : names) {
        // The chain starts empty for each name, while order is carried over, so plug-ins placed by
        // an earlier name are not added again.
        std::vector<std::string> visiting;
        ResolvePluginOrder(name, names, visiting, order);
    }

    for (size_t position = 0; position < order.size(); ++position) {
        const std::string& name = order[position];
        const std::string key = "plugins/" + name;
        const uint64_t index = position;
        QUILLET_LOG(_logger.GetPtr(), Level::Info, "Trying %1", name);
        bool enabled = true;
        _rootView->GetBool(key + "/enabled", enabled);
        if (!enabled) continue;
        bool isStatic = false, dynamic = false;
        _rootView->GetBool(key + "/static", isStatic);
        _rootView->GetBool(key + "/dynamic", dynamic);
        std::string path;
        // With dynamic loading switched off, the path is read only for a plug-in that sets
        // "dynamic" itself. Otherwise path stays empty and the plug-in is looked up in the
        // program, as it is when "static" is set.
        if (loadDynamic || dynamic) _rootView->GetString(key + "/path", path);
        if (isStatic || path.empty()) {
            QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "Plugin %1 statically linked", index);
            path.clear();
        } else {
            QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "Plugin %1 path: %2", index, path);
            path = ResolvePluginPath(baseDir, path);
            QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "Plugin %1 absolute path: %2", index,
                        path);
        }
        std::string entry = DefaultEntryName(name);
        _rootView->GetString(key + "/entry", entry);

        Ref<Plugin> plugin;
        try {
            LoadPlugin(path, entry, plugin);
        } catch (const NotFoundException&) {
            if (path.empty()) throw;
            QUILLET_LOG(_logger.GetPtr(), Level::Verbose,
                        "NotFound, reload: Plugin %1 absolute path: %2", kFallbackEntry, path);
            LoadPlugin(path, kFallbackEntry, plugin);
        }
        // An entry function may decline by creating nothing; such a plug-in is left out here. The
        // list keeps the dependency order that preparing and starting follow.
        if (plugin) _loadedPlugins.push_back(plugin);
    }
}

// Registers the plug-in under the name it reports itself, which may differ from its configuration
// name, and stores the library beside it. If the entry creates nothing, out becomes null and
// nothing is registered.
void AppImpl::LoadPlugin(const std::string& path, const std::string& entryName,
                         Ref<Plugin>& out) {
    Ref<System::SharedLibrary> library;
    System::GetSystemFactory()->CreateSharedLibrary(path, library);
    library->Load();
    auto entry = reinterpret_cast<PluginEntryFunction>(library->GetEntryPoint(entryName));
    Plugin* created = nullptr;
    entry(nullptr, nullptr, &created);
    if (!created) {
        out = nullptr;
        return;
    }
    Ref<Plugin> plugin(created);
    created->DecRef();  // the entry's reference is now the holder's
    // Asked for before the lock is taken, so that no plug-in code runs while the App is held.
    std::string name = plugin->GetName();
    {
        System::Locker hold(*this);
        // The test and the insertion share one hold, so two loads cannot both claim a name. On a
        // duplicate, out is left unchanged.
        if (_plugins.count(name)) throw AlreadyExistsException();
        _plugins.emplace(name, PluginEntry(plugin, library));
    }
    out = plugin;
}

// Copies the table under the lock, so the caller can walk its own map without holding the App.
void AppImpl::GetPlugins(PluginMap& out) {
    System::Locker hold(*this);
    out = _plugins;
}

// Follows the load order, so requirements are prepared first. If one Prepare throws, the later
// ones are not called and the flag is not set.
void AppImpl::PreparePlugins() {
    for (const Ref<Plugin>& plugin : _loadedPlugins) plugin->Prepare();
    g_pluginsPrepared.store(true);
}

void AppImpl::StartPlugins() {
    for (const Ref<Plugin>& plugin : _loadedPlugins) plugin->Start();
}

}  // namespace Quillet::Service

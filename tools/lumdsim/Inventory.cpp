/*
 * Holds the state of one simulated host (datastores, VMs, tasks, tickets, injected failures and
 * settings) and changes it for SOAP methods and control requests alike. Nearly all of that state
 * is guarded by one non-recursive mutex: methods ending in Locked expect it held, while the others
 * take it themselves. A typical change is made under the mutex, which is then let go before the
 * registry is updated and the changed properties are announced to collectors. Tasks run in timed
 * steps on a stepper, and an injected hang can park them until they are released. Datastores and
 * VM files are real directories and files under the volumes directory.
 */
#include "tools/lumdsim/Inventory.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bindings/zund/zund.fault.h"
#include "ostik/propertyCollector/collector/PropertyCollectorSingleton.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "tools/lumdsim/Objects.h"

namespace Lumdsim {

namespace fs = std::filesystem;
using Ostik::MoRef;
using Quillet::Ref;
using Lock = std::lock_guard<std::mutex>;

namespace {

// At most this many tickets wait for their login; the oldest go first.
constexpr size_t kMaxTickets = 64;
// The host keeps this many recent tasks.
constexpr size_t kMaxTasks = 200;

[[noreturn]] void ThrowInvalidArgument(const std::string& message) {
    Ref<Ostik::Fault::InvalidArgument> fault(new Ostik::Fault::InvalidArgument());
    fault->msg = message;
    fault->Throw();
    __builtin_unreachable();  // Throw is not seen as noreturn through the virtual call
}

[[noreturn]] void ThrowNotFound(const std::string& what) {
    Ref<Zund::Fault::NotFound> fault(new Zund::Fault::NotFound());
    fault->msg = what + " was not found";
    fault->Throw();
    __builtin_unreachable();
}

// A datastore or VM name: a single path component of plain characters.
bool IsPlainName(const std::string& name) {
    // The name is joined to the volumes path as it stands, so a slash, an empty text or ".." would
    // name another directory. Dots inside a name, as in "a..b", are harmless and pass.
    if (name.empty() || name.size() > 80 || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
    }
    return true;
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const char* PowerText(Zund::VirtualMachine_::PowerState state) {
    switch (state) {
        case Zund::VirtualMachine_::PowerState::poweredOn:
            return "poweredOn";
        case Zund::VirtualMachine_::PowerState::suspended:
            return "suspended";
        default:
            return "poweredOff";
    }
}

// bytes random bytes, unguessable.
std::string UrandomBytes(size_t bytes) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string raw(bytes, '\0');
    if (!in.read(raw.data(), static_cast<std::streamsize>(bytes))) {
        throw Quillet::InternalErrorException("No random bytes from /dev/urandom");
    }
    return raw;
}

}  // namespace

// Each byte gives two digits, high half first, so the text is twice as long as the count asked
// for: RandomHex(20) has 40 characters. A random source given at construction replaces
// /dev/urandom.
std::string Inventory::RandomHex(size_t bytes) {
    const std::string raw = _sources.random ? _sources.random(bytes) : UrandomBytes(bytes);
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char c : raw) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

Quillet::System::DateTime Inventory::UtcNow() {
    // Time comes from the caller's clock when there is one, so that a simulated host does not mix
    // in the machine's time.
    if (!_sources.utcUs) return Quillet::System::GetUtcTimeNow();
    return Quillet::System::DateTime(_sources.utcUs(), false);
}

// A name without a dot is looked up under "zund.fault." and then under "pravl.fault."; a name with
// a dot is taken as a full type name. The result is null when no such type exists or the type is
// no fault, so callers have to check it.
Ref<Ostik::MethodFault> MakeFault(const std::string& name, const std::string& message) {
    const std::string full =
        name.find('.') == std::string::npos ? "zund.fault." + name : name;
    const Ostik::Type* type = Ostik::TypeRegistry::Get()->FindType(full);
    if (!type && name.find('.') == std::string::npos)
        type = Ostik::TypeRegistry::Get()->FindType("pravl.fault." + name);
    // The kind has to be checked before the static_cast below, which is valid only for a data
    // object type.
    if (!type || type->GetKind() != Ostik::TypeKind::Fault) return nullptr;
    Ref<Ostik::DataObject> made =
        static_cast<const Ostik::DataObjectType*>(type)->CreateInstance();
    Ref<Ostik::MethodFault> fault(dynamic_cast<Ostik::MethodFault*>(made.GetPtr()));
    if (fault) fault->msg = message;
    return fault;
}

// host > host/zund > host/zund/Orvane > host/zund/Orvane/zeb: the agent's
// pool starts below what the agent asks for.
Ref<Zund::Host::SystemResourceInfo> Inventory::DefaultSystemResources() {
    // Builds one pool with both allocations present. Without a limit the memory limit stays unset,
    // which DescribeJson prints as null, unlike a limit of 0.
    auto node = [](const std::string& key, std::optional<int64_t> limit) {
        Ref<Zund::Host::SystemResourceInfo> made(new Zund::Host::SystemResourceInfo());
        made->key = key;
        made->config = new Zund::ResourceConfigSpec();
        made->config->cpuAllocation = new Zund::ResourceAllocationInfo();
        made->config->memoryAllocation = new Zund::ResourceAllocationInfo();
        if (limit) made->config->memoryAllocation->limit = *limit;
        return made;
    };
    Ref<Zund::Host::SystemResourceInfo> root = node("host", std::nullopt);
    Ref<Zund::Host::SystemResourceInfo> zund = node("host/zund", 2048);
    Ref<Zund::Host::SystemResourceInfo> system = node("host/zund/Orvane", 400);
    system->GetChild()->elements.emplace_back(node("host/zund/Orvane/zeb", 50));
    zund->GetChild()->elements.emplace_back(system);
    root->GetChild()->elements.emplace_back(zund);
    return root;
}

// Adds or removes the thumbprints of one principal and owner tag; the caller holds the mutex.
// Adding one twice or removing an unknown one changes nothing, as the thumbprints are kept in a
// set.
void Inventory::UpdateSslThumbprintsLocked(const Zund::Host::SslThumbprintInfo& info,
                                           const std::string& operation) {
    if (operation != "add" && operation != "remove")
        ThrowInvalidArgument("Invalid thumbprint operation '" + operation + "'");
    // This lookup creates the owner's entry even for a removal, so an owner whose last thumbprint
    // goes is still listed, with an empty set.
    std::set<std::string>& held = sslThumbprints[{info.principal, info.ownerTag}];
    for (size_t i = 0; info.sslThumbprints && i < info.sslThumbprints->GetLength(); ++i) {
        const std::string& thumbprint = info.sslThumbprints->elements[i];
        if (operation == "add")
            held.insert(thumbprint);
        else
            held.erase(thumbprint);
    }
}

// Looks for the pool with update's key, depth first with an explicit stack. The caller holds the
// mutex.
void Inventory::UpdateSystemResourcesLocked(Zund::Host::SystemResourceInfo* update) {
    std::vector<Zund::Host::SystemResourceInfo*> walk;
    if (systemResources) walk.push_back(systemResources.GetPtr());
    while (!walk.empty()) {
        Zund::Host::SystemResourceInfo* node = walk.back();
        walk.pop_back();
        if (node->key == update->key) {
            // Only the configuration is replaced. The children of the pool in the tree stay, and
            // those of update are ignored.
            node->config = update->config;
            return;
        }
        for (uint32_t i = 0; i < node->GetChild()->GetLength(); ++i)
            walk.push_back(node->GetChild()->Get(i));
    }
    // An unknown pool hangs off the root (a whole tree when there is none).
    if (!systemResources) {
        systemResources = update;
        return;
    }
    systemResources->GetChild()->elements.emplace_back(update);
}

// The order of the body matters: the random source is in place before the UUID is drawn, the
// datastores are found before heartbeats are scheduled, and the stepper comes last because its
// callbacks use this object.
Inventory::Inventory(const Settings& settings, Ostik::RegistryAdapterServer* registry,
                     KvxScheduler* scheduler, HostSources sources)
    : rulesets(DefaultRulesets()),
      systemResources(DefaultSystemResources()),
      _settings(settings),
      _sources(std::move(sources)),
      _registry(registry) {
    // Only a directory made here is marked as the inventory's own and removed later; one named in
    // the settings is left to whoever made it.
    if (_settings.ticketDirectory.empty()) {
        char pattern[] = "/tmp/lumdsim-ticketsXXXXXX";
        if (!::mkdtemp(pattern))
            throw Quillet::InternalErrorException("Cannot make the ticket directory");
        _settings.ticketDirectory = pattern;
        _ownTicketDirectory = true;
    }
    // The drawn text has 8 + 12 + 2 + 10 = 32 digits, that is 16 bytes. The "02" lands in byte 10,
    // where HostUuidMac begins to read the MAC.
    if (_settings.hostUuid.empty()) {
        // A time stamp, a random value and a locally administered MAC.
        ParseHostUuid("00000000" + RandomHex(6) + "02" + RandomHex(5), _uuid);
        // The seconds replace the four zero bytes at the front, in the machine's own byte order.
        const uint32_t now = static_cast<uint32_t>(UtcNow().ToMicros() / 1'000'000);
        std::memcpy(_uuid.data(), &now, sizeof now);
    } else if (!ParseHostUuid(_settings.hostUuid, _uuid)) {
        throw Quillet::InvalidArgumentException("A host UUID is 32 hexadecimal digits");
    }
    Build();
    _stepper = scheduler ? MakeSchedulerStepper(*scheduler) : MakeThreadStepper();
    if (_settings.heartbeatIntervalMs > 0)
        _stepper->Every(int64_t{_settings.heartbeatIntervalMs} * 1000,
                        [this] { BeatHeartbeats(); });
}

// Waiters are woken before the stepper is stopped, and only then are tasks, VMs and registry
// entries taken apart, so that no step is meant to find them half gone.
Inventory::~Inventory() {
    EndTaskWaits();
    _stepper->Stop();
    // What the unfinished tasks hold goes before the inventory may.
    std::vector<std::shared_ptr<PendingTask>> held;
    {
        Lock lock(mutex);
        // The list is swapped out under the mutex and cleared after it is released, because
        // destroying a task's body can run the destructors of whatever it captured.
        held.swap(_heldTasks);
    }
    held.clear();
    // The host's power goes, and its objects leave the registry, whose
    // other holders (the property collectors of the sessions) may outlive
    // the host.
    PowerLoss();
    // Copies of the references keep the objects alive and let the registry be called without the
    // mutex held.
    std::vector<Ref<Ostik::ManagedObject>> registered;
    {
        Lock lock(mutex);
        for (auto& [id, vm] : _vms) registered.emplace_back(vm.GetPtr());
        for (auto& [key, object] : _fixed) registered.push_back(object);
        for (auto& [name, ds] : _datastores) registered.emplace_back(ds.GetPtr());
        for (auto& task : _tasks) registered.emplace_back(task.GetPtr());
    }
    for (auto& object : registered) _registry->UnregisterObject(object.GetPtr());
    RemoveOwnFiles();
}

// Beats once for each accessible TARVO datastore. The names are copied under the mutex, but the
// file work holds only _beatLock: another host may have the region file locked, and waiting for it
// under the mutex would stall every call that needs the inventory.
void Inventory::BeatHeartbeats() {
    std::vector<std::string> reached;
    {
        Lock lock(mutex);
        for (const auto& [name, ds] : _datastores) {
            if (ds->type == "TARVO" && ds->accessible) reached.push_back(name);
        }
    }
    Lock hold(_beatLock);
    for (const std::string& name : reached) {
        // A first beat starts with slot -1, which makes BeatHeartbeatSlot search the region. Later
        // beats pass the slot it found, held by reference in the map.
        auto& [slot, counter] = _slots.try_emplace(name, -1, 0).first->second;
        const int error = BeatHeartbeatSlot(
            DatastoreDirectory(name) + "/" + kHeartbeatRegionFile, _uuid, slot, counter);
        // The volume may be gone meanwhile; the next beat tries again.
        if (error != 0) slot = -1;
    }
}

void Inventory::RemoveOwnFiles() {
    // Clearing the flag makes a second call do nothing. A failed removal is ignored, so this can
    // run in the destructor without throwing.
    if (_ownTicketDirectory) {
        std::error_code ignored;
        fs::remove_all(_settings.ticketDirectory, ignored);
        _ownTicketDirectory = false;
    }
}

void Inventory::Build() {
    CreateFixedObjects(*this, _fixed);
    for (auto& [key, object] : _fixed) _registry->RegisterObject(object.GetPtr());
    // The datastores that already exist under the volumes prefix.
    std::error_code error;
    // With the error code given, a missing volumes directory yields an empty loop instead of an
    // exception. Symbolic links and names IsPlainName refuses are passed over.
    for (const auto& entry : fs::directory_iterator(_settings.volumes, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && !entry.is_symlink() && IsPlainName(name)) {
            // The type is not stored on disk: a directory is TARVO only when the settings name it,
            // and otherwise NFS. A datastore once created as "dralo" is therefore found as NFS by
            // a later host.
            Ref<DatastoreObject> ds(new DatastoreObject(
                this, name, _settings.tarvoDatastores.count(name) ? "TARVO" : "NFS"));
            _datastores[name] = ds;
            _registry->RegisterObject(ds.GetPtr());
        }
    }
}

// Uses find and not the index operator, so an unknown key gives a null reference and adds no empty
// entry.
Quillet::Ref<MoRef> Inventory::RefOf(const char* key) {
    auto it = _fixed.find(key);
    return it == _fixed.end() ? Quillet::Ref<MoRef>()
                              : Quillet::Ref<MoRef>(it->second->GetMoRef());
}

Quillet::Ref<Zund::ServiceInstanceContent> Inventory::GetServiceContent() {
    Quillet::Ref<Zund::ServiceInstanceContent> content(
        new Zund::ServiceInstanceContent());
    content->rootFolder = RefOf("rootFolder");
    const auto* collectorType =
        Ostik::AsManagedObjectType(Ostik::Core::PropertyCollector::_GetStaticType());
    content->propertyCollector = MoRef::Create(collectorType, "propertyCollector");
    content->sessionManager = RefOf("sessionManager");
    content->perfManager = RefOf("perfManager");
    content->taskManager = RefOf("taskManager");
    content->about = new Zund::AboutInfo();
    content->about->name = "lumdsim";
    content->about->fullName =
        "lumdsim " + _settings.productVersion + " build-" + _settings.build;
    content->about->vendor = "qel";
    content->about->version = _settings.productVersion;
    content->about->build = _settings.build;
    content->about->osType = "linux-x64";
    content->about->productLineId = _settings.productLine;
    content->about->apiType = "lumd";
    content->about->apiVersion = _settings.productVersion;
    return content;
}

Quillet::Ref<Zund::InternalServiceInstanceContent> Inventory::GetInternalContent() {
    Quillet::Ref<Zund::InternalServiceInstanceContent> content(
        new Zund::InternalServiceInstanceContent());
    content->serviceManager = RefOf("serviceManager");
    content->ftManager = RefOf("ftManager");
    content->hostDistributedVirtualSwitchManager = RefOf("dvsManager");
    content->proxyService = RefOf("proxyService");
    content->vmMetadataManager = RefOf("vmMetadataManager");
    return content;
}

Quillet::Ref<Ostik::DataArray<MoRef>> Inventory::VmRefs() {
    Quillet::Ref<Ostik::DataArray<MoRef>> list(Ostik::DataArray<MoRef>::CreateEmpty());
    Lock lock(mutex);
    for (auto& [id, vm] : _vms) list->Append(vm->GetMoRef());
    return list;
}

Quillet::Ref<Ostik::DataArray<MoRef>> Inventory::DatastoreRefs() {
    Quillet::Ref<Ostik::DataArray<MoRef>> list(Ostik::DataArray<MoRef>::CreateEmpty());
    Lock lock(mutex);
    for (auto& [name, ds] : _datastores) list->Append(ds->GetMoRef());
    return list;
}

Quillet::Ref<Ostik::DataArray<MoRef>> Inventory::RecentTasks() {
    Quillet::Ref<Ostik::DataArray<MoRef>> list(Ostik::DataArray<MoRef>::CreateEmpty());
    Lock lock(mutex);
    for (auto& task : _tasks) list->Append(task->GetMoRef());
    return list;
}

// --- sessions -----------------------------------------------------------------------

std::string Inventory::AcquireLocalTicket(const std::string& userName) {
    // The ticket serves as the password of one login. The client gets only the path, so it has to
    // read the file to learn the ticket, which proves that it can read this user's files. Name and
    // content are drawn separately, so the path tells nothing of the ticket.
    const std::string ticket = RandomHex(20);
    const std::string path = _settings.ticketDirectory + "/ticket-" + RandomHex(8);
    // O_EXCL and O_NOFOLLOW make the open fail when the name exists already, be it a file or a
    // link. Two hosts of one seed draw equal names, so in a shared directory the second would fail
    // here.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Quillet::InternalErrorException("Cannot write a ticket file: " +
                                              std::string(std::strerror(errno)));
    const bool written =
        ::write(fd, ticket.data(), ticket.size()) == static_cast<ssize_t>(ticket.size());
    // close stands first in the condition, so the descriptor is closed even after a short write. A
    // file that may be incomplete is removed.
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        throw Quillet::InternalErrorException("Cannot write a ticket file");
    }
    Lock lock(mutex);
    // The ticket becomes valid only once its file is complete. When a 65th is added, the oldest
    // waiting one is dropped and can no longer log in.
    _tickets.emplace_back(userName, ticket);
    while (_tickets.size() > kMaxTickets) _tickets.pop_front();
    return path;
}

// Tries the waiting tickets first, then the fixed accounts, which are written "user:password" in
// the settings.
bool Inventory::CheckLogin(const std::string& userName, const std::string& password) {
    Lock lock(mutex);
    for (auto it = _tickets.begin(); it != _tickets.end(); ++it) {
        if (it->first == userName && it->second == password) {
            // A ticket is good for one login: the same pair fails the next time, unless it also
            // matches an account.
            _tickets.erase(it);
            return true;
        }
    }
    for (const auto& account : _settings.accounts) {
        if (account == userName + ":" + password) return true;
    }
    return false;
}

// --- VMs
// -----------------------------------------------------------------------------------

std::string Inventory::DatastoreDirectory(const std::string& name) const {
    // The real place of the files, used for all file access here. DatastoreUrl builds the path
    // under the mount point, which may be a different prefix.
    return _settings.volumes + "/" + name;
}

std::string Inventory::MountPoint() const {
    return _settings.mountPoint.empty() ? _settings.volumes : _settings.mountPoint;
}

std::string Inventory::DatastoreUrl(const std::string& name) const {
    return MountPoint() + "/" + name;
}

Quillet::Ref<DatastoreObject> Inventory::FindDatastore(const std::string& name) {
    Lock lock(mutex);
    return FindDatastoreLocked(name);
}

Quillet::Ref<DatastoreObject> Inventory::FindDatastoreLocked(const std::string& name) {
    auto it = _datastores.find(name);
    return it == _datastores.end() ? nullptr : it->second;
}

// An id match wins over a name match, so a VM whose name equals another VM's id can be reached
// only by its own id. Takes the mutex, so it must not be called with it held.
Quillet::Ref<VmObject> Inventory::FindVm(const std::string& nameOrId) {
    Lock lock(mutex);
    auto it = _vms.find(nameOrId);
    if (it != _vms.end()) return it->second;
    for (auto& [id, vm] : _vms) {
        if (vm->name == nameOrId) return vm;
    }
    return nullptr;
}

// Returns references copied under the mutex, so the caller can go through them without it; a VM
// may be unregistered meanwhile.
std::vector<Quillet::Ref<VmObject>> Inventory::Vms() {
    std::vector<Quillet::Ref<VmObject>> vms;
    Lock lock(mutex);
    for (auto& [id, vm] : _vms) vms.push_back(vm);
    return vms;
}

void Inventory::PowerLoss() {
    // VMs stay registered and nothing is announced. A second call changes nothing, since every
    // lockFd is then -1 and every VM is off; that matters because the destructor calls this again
    // after an earlier loss.
    Lock lock(mutex);
    for (auto& [id, vm] : _vms) {
        // Closing the descriptor gives up the VM's file lock, so that another host over the same
        // volumes can take it.
        if (vm->lockFd >= 0) ::close(vm->lockFd);
        vm->lockFd = -1;
        // Its file keeps the FALSE its power-on wrote.
        if (vm->power == Zund::VirtualMachine_::PowerState::poweredOn) vm->cleanPowerOff = 0;
        // Set after the test above, which needs the state from before the loss.
        vm->power = Zund::VirtualMachine_::PowerState::poweredOff;
    }
}

Quillet::Ref<VmObject> Inventory::FindVmLocked(const std::string& id) {
    auto it = _vms.find(id);
    return it == _vms.end() ? nullptr : it->second;
}

// Turns the path into datastore and relative path, then checks both and builds the VM under the
// mutex. The file is noted in _registering while the mutex is let go for the registry call, and
// last the VM is put in _vms and announced. Bad paths, missing files and files already registered
// are thrown as faults. An id is drawn only after all checks, so a refused call uses none up.
Quillet::Ref<VmObject> Inventory::RegisterVm(const std::string& path,
                                             const std::string& name,
                                             const std::string& reportedPath) {
    // "[ds] relative/path.tqx", or the file's path under the mount point
    // ("<mount point>/ds/relative/path.tqx"), as the host takes both; the
    // path stays inside its datastore.
    std::string datastorePath = path;
    // With mount point "/v", the path "/v/ds1/a/a.tqx" has its next slash at index 6 and becomes
    // "[ds1] a/a.tqx". With no slash after the datastore the text becomes empty and is refused
    // below.
    const std::string volumes = MountPoint() + "/";
    if (path.rfind(volumes, 0) == 0) {
        const size_t slash = path.find('/', volumes.size());
        datastorePath = slash == std::string::npos
                            ? std::string()
                            : "[" + path.substr(volumes.size(), slash - volumes.size()) + "] " +
                                  path.substr(slash + 1);
    }
    // In "[ds1] a/a.tqx" the bracket closes at index 4: three characters from index 1 are the
    // datastore, and the rest from index 6 is the path.
    const size_t close = datastorePath.find("] ");
    if (datastorePath.empty() || datastorePath[0] != '[' || close == std::string::npos) {
        ThrowInvalidArgument("Invalid datastore path '" + path + "'");
    }
    const std::string datastore = datastorePath.substr(1, close - 1);
    // Normalizing first gathers every step that leads out at the front: "a/../../x" becomes
    // "../x". Looking at the first component is then enough. A path ending in a slash has an empty
    // filename and is refused.
    const fs::path relative =
        fs::path(datastorePath.substr(close + 2)).lexically_normal();
    if (!IsPlainName(datastore) || relative.empty() || relative.is_absolute() ||
        *relative.begin() == ".." || relative.filename().empty()) {
        ThrowInvalidArgument("Invalid datastore path '" + path + "'");
    }
    Quillet::Ref<VmObject> vm;
    {
        // The checks and the note in _registering share one hold of the mutex, so two calls for
        // the same file cannot both pass.
        Lock lock(mutex);
        auto ds = _datastores.find(datastore);
        if (ds == _datastores.end()) ThrowNotFound("Datastore " + datastore);
        // An inaccessible datastore answers as if the file were missing, although the directory
        // can still be read here.
        if (!ds->second->accessible) ThrowNotFound("File " + datastorePath);
        const std::string file = DatastoreDirectory(datastore) + "/" + relative.string();
        struct stat st;
        // lstat does not follow links, so a VM file that is itself a symbolic link is refused
        // along with directories.
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            ThrowNotFound("File " + datastorePath);
        // A directory link inside the datastore may not lead out of it.
        std::error_code error;
        const fs::path real = fs::canonical(file, error);
        const fs::path root = fs::canonical(DatastoreDirectory(datastore), error);
        // Compares whole path components, and the file lies inside only if all of root's are
        // matched. As plain text "/v/ds1" would also be the start of "/v/ds10/x"; as components
        // the two differ at the last one.
        const auto [end, unused] =
            std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        if (error || end != root.end())
            ThrowInvalidArgument("Invalid datastore path '" + path + "'");
        // A file is taken if another call is between its checks and its entry in _vms, or if a VM
        // in _vms already has it.
        bool registered = _registering.count({datastore, relative.string()}) != 0;
        for (auto& [id, existing] : _vms) {
            registered = registered || (existing->datastore == datastore &&
                                        existing->relativePath == relative.string());
        }
        if (registered) {
            Quillet::Ref<Zund::Fault::AlreadyExists> fault(new Zund::Fault::AlreadyExists());
            fault->name = datastorePath;
            fault->msg = "The VM of " + datastorePath + " is registered already";
            fault->Throw();
        }
        // Without a name the file's stem is used: "a/web.tqx" gives "web".
        std::string vmName = name.empty() ? relative.stem().string() : name;
        const std::string id = std::to_string(_nextVm++);
        vm = new VmObject(this, id, vmName, datastore, relative.string());
        vm->reportedPath = reportedPath;
        std::ifstream config(file);
        std::string line;
        // Reads the "uuid = " line in the form CreateVm writes; the prefix has 7 characters. If
        // there are several, the last one counts, and without one the VM's uuid is left as
        // constructed.
        while (std::getline(config, line)) {
            if (line.rfind("uuid = ", 0) == 0) vm->uuid = line.substr(7);
        }
        vm->ReadCleanPowerOffLocked();
        _registering.insert({datastore, relative.string()});
    }
    // The VM is in the registry before any listing shows it: a collector
    // that follows a listing to a VM not yet there takes it for gone and
    // never looks at it again.
    _registry->RegisterObject(vm.GetPtr());
    {
        // Leaving _registering and entering _vms under one hold leaves no moment in which the file
        // looks free.
        Lock lock(mutex);
        _registering.erase({datastore, relative.string()});
        _vms[vm->GetMoRef()->GetId()] = vm;
    }
    // Called after the mutex is released, since it locks the mutex itself.
    NotifyVmListChanged();
    return vm;
}

void Inventory::UnregisterVm(VmObject* vm) {
    // Keeps the VM alive to the end of this function, as erasing it from _vms may drop the last
    // other reference.
    Quillet::Ref<VmObject> held(vm);
    {
        Lock lock(mutex);
        // The result of erase decides between two callers at once: the second finds nothing and
        // returns, so the change is announced and the object unregistered only once.
        if (!_vms.erase(vm->GetMoRef()->GetId())) return;
        vm->registered = false;
        if (vm->lockFd >= 0) ::close(vm->lockFd);
        vm->lockFd = -1;
    }
    // The reverse of registering: the listings are marked as changed before the object leaves the
    // registry.
    NotifyVmListChanged();
    _registry->UnregisterObject(vm);
    vm->NotifyDestroyed();
}

// Tells the collectors that the VM lists of the folder, the pool, the host and each datastore have
// changed. Must be called without the mutex.
void Inventory::NotifyVmListChanged() {
    for (const char* key : {"vmFolder", "resourcePool", "host"}) {
        auto* provider =
            dynamic_cast<Ostik::PropertyProviderMixin*>(_fixed[key].GetPtr());
        // The folder publishes its VMs under another property name than the other two objects.
        const char* property = std::strcmp(key, "vmFolder") == 0 ? "childEntity" : "vm";
        provider->RecordOp(Ostik::PropertyJournal::ASSIGN, property);
    }
    std::vector<Quillet::Ref<DatastoreObject>> datastores;
    {
        Lock lock(mutex);
        for (auto& [name, ds] : _datastores) datastores.push_back(ds);
    }
    for (auto& ds : datastores) ds->Changed("vm");
}

Quillet::Ref<MoRef> Inventory::RunTask(const std::string& method, MoRef* entity,
                                       const std::function<void()>& body) {
    // The function is copied into the lambda, because the task runs it after this call has
    // returned. A null result marks a task that yields no value.
    return RunTaskWithResult(method, entity, [body]() -> Quillet::Ref<Ostik::Any> {
        body();
        return nullptr;
    });
}

// Creates the task, lists it and schedules its first step, then returns its reference without
// waiting for the body. The body runs later in EndTask, and a fault it throws becomes the task's
// result and not this call's.
Quillet::Ref<MoRef> Inventory::RunTaskWithResult(
    const std::string& method, MoRef* entity,
    const std::function<Quillet::Ref<Ostik::Any>()>& body) {
    Quillet::Ref<TaskObject> task;
    std::vector<Quillet::Ref<TaskObject>> expired;
    {
        Lock lock(mutex);
        // The running number keeps ids apart: entity "5", method "Foo_Task" and number 12 give
        // "task-5-Foo_Task-12". Without an entity "host-0" takes its place.
        const std::string id = "task-" +
                               (entity ? entity->GetId() : std::string("host-0")) + "-" +
                               method + "-" + std::to_string(_nextTask++);
        task = new TaskObject(this, id, method, entity);
    }
    // Registered before the recent tasks list it, as a VM is.
    _registry->RegisterObject(task.GetPtr());
    {
        Lock lock(mutex);
        _tasks.push_back(task);
        // The 201st task pushes out the oldest, whether or not it has ended. A pending one still
        // runs to its end, because its PendingTask holds a reference.
        while (_tasks.size() > kMaxTasks) {
            expired.push_back(_tasks.front());
            _tasks.pop_front();
        }
    }
    for (auto& old : expired) {
        _registry->UnregisterObject(old.GetPtr());
        old->NotifyDestroyed();
    }
    for (const char* key : {"host", "taskManager"}) {
        dynamic_cast<Ostik::PropertyProviderMixin*>(_fixed[key].GetPtr())
            ->RecordOp(Ostik::PropertyJournal::ASSIGN, "recentTask");
    }

    PendingTask pending;
    pending.task = task;
    pending.body = body;
    int32_t durationMs = 0;
    {
        Lock lock(mutex);
        durationMs = _taskDurationMs;
        // Read before the hang is taken: a release after that lets it go.
        pending.releases = _releases;
    }
    // The injection is taken when the task is created, so it counts against the remaining times
    // now, although it shows only when the task ends.
    pending.injectedTask = TakeInjection(method, Injection::FailTask, pending.injected);
    pending.vmId = entity ? entity->GetId() : std::string();
    const int64_t now = _stepper->NowUs();
    // Both steps are reckoned from one reading of the clock: with a duration of 1000 ms the task
    // starts running at now + 250000 us and ends at now + 1000000 us. Under 4 ms the quarter is 0,
    // and the first step is due at once.
    pending.endAtUs = now + int64_t{durationMs} * 1000;
    // Shared, since both steps and, for a hanging task, the held list have to see the same state.
    auto shared = std::make_shared<PendingTask>(std::move(pending));
    _stepper->At(now + int64_t{durationMs / 4} * 1000, [this, shared] { StepTask(shared); });
    return task->GetMoRef();
}

// Called twice for an ordinary task: the first call marks it running and schedules the second,
// which ends it. A task with an injected hang is parked on the second call instead, and
// ReleaseHeldTasks brings it here a third time.
void Inventory::StepTask(const std::shared_ptr<PendingTask>& pending) {
    if (!pending->running) {
        pending->running = true;
        pending->task->Start();
        _stepper->At(pending->endAtUs, [this, pending] { StepTask(pending); });
    } else if (pending->injectedTask && pending->injected.mode == Injection::Hang) {
        {
            Lock lock(mutex);
            // Equal counts mean that nothing was released since the task was created. If it read 3
            // and a release made it 4, the task is not held. The mutex covers both the comparison
            // and the push, so no release can slip in between.
            if (pending->releases == _releases) {
                _heldTasks.push_back(pending);
                return;
            }
        }
        // Cleared so that EndTask runs the body and does not finish the task with the injection's
        // fault.
        pending->injectedTask = false;
        EndTask(*pending);
    } else {
        EndTask(*pending);
    }
}

void Inventory::EndTask(PendingTask& pending) {
    // An injected failure ends the task without running its body, so the operation has no effect
    // on the inventory.
    if (pending.injectedTask) {
        pending.task->Finish(pending.injected.fault.GetPtr());
    } else {
        // The body runs without the mutex and may lock it. Only method faults become the task's
        // error; another exception would pass on to the stepper.
        try {
            Quillet::Ref<Ostik::Any> result = pending.body();
            pending.task->Finish(nullptr, result.GetPtr());
        } catch (const Ostik::MethodFault::Exception& e) {
            pending.task->Finish(e.fault.GetPtr());
        }
    }
    // Looked up afresh, because the body may have unregistered the VM; then nothing is announced.
    // An id that matches no VM, such as the host's, ends the same way.
    if (Quillet::Ref<VmObject> vm = pending.vmId.empty() ? nullptr : FindVm(pending.vmId)) {
        for (const char* property :
             {"runtime", "summary", "guest", "guestHeartbeatStatus"})
            vm->Changed(property);
    }
}

void Inventory::SetTaskDuration(int32_t milliseconds) {
    Lock lock(mutex);
    // A negative duration counts as 0. Tasks already created keep the times reckoned for them.
    _taskDurationMs = std::max(0, milliseconds);
}

void Inventory::WaitTask(TaskObject* task) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested with the mutex held, as EndedLocked needs. The wait also ends when
    // the host is stopping, so a return does not prove that the task has ended.
    _stepper->Wait(lock, taskChange, [&] { return _stopping || task->EndedLocked(); });
}

void Inventory::EndTaskWaits() {
    std::unique_lock<std::mutex> lock(mutex);
    // Nothing here sets this back, so waits begun later end at once as well.
    _stopping = true;
    taskChange.notify_all();
}

// A released task runs its body as if it had not been held.
void Inventory::ReleaseHeldTasks() {
    std::vector<std::shared_ptr<PendingTask>> held;
    {
        Lock lock(mutex);
        // The swap frees the tasks held now, and the higher count frees those whose hang was taken
        // but which have not reached their end yet. Both need the same hold of the mutex, or a
        // task could be parked just after the swap and miss the release.
        held.swap(_heldTasks);
        ++_releases;
    }
    const int64_t now = _stepper->NowUs();
    for (auto& pending : held) {
        pending->injectedTask = false;
        // The bodies run as steps on the stepper and not in this call, so the caller does not wait
        // for them.
        _stepper->At(now, [this, pending] { StepTask(pending); });
    }
}

size_t Inventory::HeldTaskCount() {
    Lock lock(mutex);
    return _heldTasks.size();
}

// --- failures
// ----------------------------------------------------------------------------

void Inventory::Inject(const std::string& method, const Injection& injection) {
    Lock lock(mutex);
    // Replaces an earlier injection for the same method, along with what was left of its count.
    _injections[method] = injection;
}

void Inventory::ClearInjection(const std::string& method) {
    Lock lock(mutex);
    if (method.empty()) {
        _injections.clear();
    } else {
        _injections.erase(method);
    }
}

// Takes one use of the method's injection if it is of the kind asked for. RunTaskWithResult asks
// with FailTask; any other mode asks for injections that act on the call itself. A false return
// leaves the injection and out untouched.
bool Inventory::TakeInjection(const std::string& method, Injection::Mode mode,
                              Injection& out) {
    Lock lock(mutex);
    auto it = _injections.find(method);
    if (it == _injections.end()) return false;
    // A hang on a method whose name ends in "_Task" holds the task and not the call, so it is
    // given out only to the FailTask question.
    const bool heldTask = it->second.mode == Injection::Hang && method.size() > 5 &&
                          method.compare(method.size() - 5, 5, "_Task") == 0;
    // The two sides differ when an injection for tasks meets a question about calls, or the other
    // way round.
    if ((it->second.mode == Injection::FailTask || heldTask) != (mode == Injection::FailTask))
        return false;
    out = it->second;
    // A count of 2 serves two uses and is then erased; 0 or less serves until it is cleared. The
    // copy above has to come first, as erasing ends the entry.
    if (it->second.times > 0 && --it->second.times == 0) _injections.erase(it);
    return true;
}

void Inventory::SetPerfValue(const std::string& entity, int32_t counter, int64_t value) {
    std::string key = entity;
    // "host" is always the host's own key, so a VM of that name can be addressed only by its id.
    // Other names are turned into the VM's id, so that a value set by name and one set by id share
    // a key.
    if (entity != "host") {
        Quillet::Ref<VmObject> vm = FindVm(entity);
        if (!vm) throw ControlError(404, "no such VM");
        key = vm->GetMoRef()->GetId();
    }
    // Locked only here, because FindVm above takes the same mutex.
    Lock lock(mutex);
    _perfValues[{key, counter}] = value;
}

void Inventory::SetPerfRefreshRate(int32_t seconds) {
    Lock lock(mutex);
    _perfRefreshRate = seconds;
}

int32_t Inventory::GetPerfRefreshRate() {
    Lock lock(mutex);
    return _perfRefreshRate;
}

void Inventory::SetPerfTime(int64_t us) {
    Lock lock(mutex);
    _perfTimeUs = us;
}

int64_t Inventory::CallClockUs() {
    return _stepper->NowUs();
}

int64_t CallArrival::Of(const Ostik::Activation* call, Inventory& inventory) {
    // Without a call, or when its attachment is missing or of another type, the present time
    // stands in for the arrival.
    if (call)
        if (auto* arrival = dynamic_cast<const CallArrival*>(call->attached.GetPtr()))
            return arrival->atUs;
    return inventory.CallClockUs();
}

int64_t Inventory::PerfNowUs() {
    {
        Lock lock(mutex);
        // A time above 0 fixes the clock for performance data; setting 0 or less brings the
        // running clock back. The block ends the lock before UtcNow, which may call a function of
        // the caller's.
        if (_perfTimeUs > 0) return _perfTimeUs;
    }
    return UtcNow().ToMicros();
}

int64_t Inventory::PerfValueLocked(const std::string& key, int32_t counter,
                                   int64_t fallback) {
    auto it = _perfValues.find({key, counter});
    return it == _perfValues.end() ? fallback : it->second;
}

// --- control operations
// ------------------------------------------------------------------

void Inventory::CreateDatastore(const std::string& name, const std::string& type,
                                bool remote) {
    if (!IsPlainName(name)) throw ControlError(400, "invalid datastore name");
    if (type != "NFS" && type != "dralo" && type != "TARVO")
        throw ControlError(400, "invalid datastore type");
    if (remote && type != "dralo") throw ControlError(400, "only a dralo datastore is remote");
    std::error_code error;
    // An existing directory is no error, so files from an earlier run are taken over. The
    // directory stays even when the request is then refused with 409.
    fs::create_directories(DatastoreDirectory(name), error);
    if (error)
        throw ControlError(
            500, "cannot create " + DatastoreDirectory(name) + ": " + error.message());
    Quillet::Ref<DatastoreObject> ds;
    {
        Lock lock(mutex);
        if (auto it = _datastores.find(name); it != _datastores.end()) {
            // Asking again for the same datastore succeeds and announces nothing, so a test may
            // repeat its setup.
            if (it->second->type == type && it->second->remote == remote) return;
            throw ControlError(409, "datastore " + name + " is of type " + it->second->type +
                                        (it->second->remote ? " (remote)" : ""));
        }
        ds = new DatastoreObject(this, name, type, remote);
        _datastores[name] = ds;
    }
    _registry->RegisterObject(ds.GetPtr());
    for (const char* key : {"host", "datacenter", "computeResource", "datastoreSystem"}) {
        dynamic_cast<Ostik::PropertyProviderMixin*>(_fixed[key].GetPtr())
            ->RecordOp(Ostik::PropertyJournal::ASSIGN, "datastore");
    }
}

void Inventory::DeleteDatastore(const std::string& name) {
    Quillet::Ref<DatastoreObject> ds;
    {
        Lock lock(mutex);
        auto it = _datastores.find(name);
        if (it == _datastores.end()) throw ControlError(404, "no datastore " + name);
        // A datastore with registered VMs cannot go, as their paths lead through it. The directory
        // on disk is left alone, so a host built later over these volumes finds the datastore
        // again.
        for (auto& [id, vm] : _vms) {
            if (vm->datastore == name)
                throw ControlError(409, "datastore " + name + " holds VM " + vm->name);
        }
        // This reference keeps the object alive for the calls below, after the map has let go of
        // it.
        ds = it->second;
        _datastores.erase(it);
    }
    _registry->UnregisterObject(ds.GetPtr());
    ds->NotifyDestroyed();
    for (const char* key : {"host", "datacenter", "computeResource", "datastoreSystem"}) {
        dynamic_cast<Ostik::PropertyProviderMixin*>(_fixed[key].GetPtr())
            ->RecordOp(Ostik::PropertyJournal::ASSIGN, "datastore");
    }
}

void Inventory::SetDatastoreAccessible(const std::string& name, bool accessible,
                                       const std::string& reason) {
    Quillet::Ref<DatastoreObject> ds;
    std::vector<Quillet::Ref<VmObject>> affected;
    {
        Lock lock(mutex);
        auto it = _datastores.find(name);
        if (it == _datastores.end()) throw ControlError(404, "no datastore " + name);
        ds = it->second;
        // Only the flag changes: files and power states stay as they are. RegisterVm then refuses
        // the datastore's files, and heartbeats pass over the volume until it is accessible again.
        ds->accessible = accessible;
        ds->inaccessibleReason = accessible ? std::string() : reason;
        for (auto& [id, vm] : _vms) {
            if (vm->datastore == name) affected.push_back(vm);
        }
    }
    ds->Changed("summary");
    ds->Changed("host");
    for (auto& vm : affected) {
        vm->Changed("runtime");
        vm->Changed("summary");
    }
}

// Makes the VM's file and, if asked, registers it. Returns the VM's id, or an empty text when it
// is not registered.
std::string Inventory::CreateVm(const std::string& name, const std::string& datastore,
                                bool registerIt, const std::string& reportedPath) {
    if (!IsPlainName(name)) throw ControlError(400, "invalid VM name");
    {
        Lock lock(mutex);
        if (!_datastores.count(datastore))
            throw ControlError(404, "no datastore " + datastore);
    }
    // VM "web" on "ds1" is "ds1/web/web.tqx" under the volumes directory.
    const std::string relative = name + "/" + name + ".tqx";
    const fs::path file = DatastoreDirectory(datastore) + "/" + relative;
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    // An existing file is kept, and with it the VM's uuid, so this also registers a VM anew after
    // it was unregistered.
    if (!fs::exists(file)) {
        std::ofstream out(file);
        out << "displayName = " << name << "\nuuid = " << RandomHex(16) << "\n";
        if (!out.flush()) throw ControlError(500, "cannot write " + file.string());
    }
    if (!registerIt) return std::string();
    // The control interface answers with HTTP status codes, so any method fault, a missing file
    // included, becomes a 409 with the fault's message.
    try {
        return RegisterVm("[" + datastore + "] " + relative, name, reportedPath)
            ->GetMoRef()
            ->GetId();
    } catch (const Ostik::MethodFault::Exception& e) {
        throw ControlError(409, e.fault->msg);
    }
}

void Inventory::DeleteVm(const std::string& name) {
    Quillet::Ref<VmObject> vm = FindVm(name);
    if (!vm) throw ControlError(404, "no VM " + name);
    {
        Lock lock(mutex);
        if (vm->power == Zund::VirtualMachine_::PowerState::poweredOn) {
            throw ControlError(409, "VM " + name + " is powered on");
        }
    }
    // Unregistered before its files go, so that no listing shows a VM without files. The local
    // reference keeps the object alive for FilePath below.
    UnregisterVm(vm.GetPtr());
    std::error_code error;
    fs::remove_all(fs::path(vm->FilePath()).parent_path(), error);
}

// Changes the power state at once, with no task and no injected failure in between. A fault, such
// as one from a power-on that is refused, is answered with 409, and nothing is announced.
void Inventory::PowerVm(const std::string& name, bool on) {
    Quillet::Ref<VmObject> vm = FindVm(name);
    if (!vm) throw ControlError(404, "no VM " + name);
    try {
        Lock lock(mutex);
        if (on) {
            vm->PowerOnLocked(CallClockUs());
        } else {
            vm->PowerOffLocked(true);
        }
    } catch (const Ostik::MethodFault::Exception& e) {
        throw ControlError(409, e.fault->msg);
    }
    for (const char* property : {"runtime", "summary", "guest", "guestHeartbeatStatus"})
        vm->Changed(property);
}

void Inventory::SetHeartbeat(const std::string& name, const std::string& status,
                             const std::string& app) {
    Quillet::Ref<VmObject> vm = FindVm(name);
    if (!vm) throw ControlError(404, "no VM " + name);
    static const std::map<std::string, Zund::ManagedEntity_::Status> statuses = {
        {"gray", Zund::ManagedEntity_::Status::gray},
        {"green", Zund::ManagedEntity_::Status::green},
        {"yellow", Zund::ManagedEntity_::Status::yellow},
        {"red", Zund::ManagedEntity_::Status::red}};
    auto it = statuses.find(status);
    // An unknown status is refused before anything changes. An empty status or app leaves that
    // value as it was, so either can be set alone.
    if (!status.empty() && it == statuses.end())
        throw ControlError(400, "unknown heartbeat status " + status);
    {
        Lock lock(mutex);
        if (it != statuses.end()) vm->heartbeat = it->second;
        if (!app.empty()) vm->appHeartbeat = app;
    }
    vm->Changed("guestHeartbeatStatus");
    vm->Changed("guest");
}

void Inventory::SetQuestion(const std::string& name, const std::string& id,
                            const std::string& text,
                            const std::vector<std::string>& choices,
                            const std::vector<std::string>& messages) {
    Quillet::Ref<VmObject> vm = FindVm(name);
    if (!vm) throw ControlError(404, "no VM " + name);
    if (id.empty()) throw ControlError(400, "a question needs an id");
    {
        Lock lock(mutex);
        // A new question replaces a pending one. An empty id stands for no question, which is why
        // it is refused above.
        vm->questionId = id;
        vm->questionText = text;
        vm->questionChoices = choices;
        vm->questionMessages = messages;
    }
    vm->Changed("runtime");
    vm->Changed("summary");
}

void Inventory::AnswerQuestion(const std::string& name, const std::string& choice) {
    Quillet::Ref<VmObject> vm = FindVm(name);
    if (!vm) throw ControlError(404, "no VM " + name);
    std::string id;
    {
        Lock lock(mutex);
        // The id is copied and the mutex let go before AnswerVM is called.
        id = vm->questionId;
    }
    if (id.empty()) throw ControlError(409, "VM " + name + " has no pending question");
    vm->AnswerVM(id, choice);
}

std::vector<FirewallRuleset> Inventory::DefaultRulesets() {
    return {{"qel", false, {"tcp/in/8182", "tcp/out/8182", "udp/in/8182", "udp/out/8182"}},
            {"faultTolerance", false, {"tcp/in/8100", "tcp/out/8100", "udp/in/8300"}}};
}

// All rules are checked before anything is stored, so one bad rule leaves the rulesets unchanged.
void Inventory::SetRuleset(const FirewallRuleset& ruleset) {
    for (const std::string& rule : ruleset.rules) {
        // In "tcp/in/8182" the slashes are at 3 and 6, giving "tcp", "in" and "8182". With one
        // slash or none, a equals b and the direction stays empty; with three, the direction
        // contains a slash. All of these are refused.
        const size_t a = rule.find('/'), b = rule.rfind('/');
        const std::string protocol = rule.substr(0, a);
        const std::string direction = a == b ? "" : rule.substr(a + 1, b - a - 1);
        const std::string port = a == b ? "" : rule.substr(b + 1);
        if ((protocol != "tcp" && protocol != "udp") ||
            (direction != "in" && direction != "out") || port.empty() ||
            port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)
            throw ControlError(400, "a rule is \"tcp|udp/in|out/port\": " + rule);
    }
    Lock lock(mutex);
    // A ruleset with a known key is replaced in its place, so the order of the list holds; a new
    // key goes to the end.
    for (FirewallRuleset& existing : rulesets) {
        if (existing.key == ruleset.key) {
            existing = ruleset;
            return;
        }
    }
    rulesets.push_back(ruleset);
}

namespace {

bool IsAddress(int family, const std::string& text) {
    // Large enough for either family: 16 bytes, of which an IPv4 address fills 4.
    in6_addr any;
    return ::inet_pton(family, text.c_str(), &any) == 1;
}

// The gateway of the IPv4 default route in /proc/net/route, whose fields
// are hexadecimal words in the kernel's byte order.
std::string KernelIpv4Gateway() {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, destination, gateway, flags, skip, mask;
        fields >> device >> destination >> gateway >> flags >> skip >> skip >> skip >> mask;
        // A default route has both destination and mask zero. Blank or short lines leave these
        // fields empty and are skipped here, before stoul, which throws on empty text.
        if (destination != "00000000" || mask != "00000000") continue;
        if (!(std::stoul(flags, nullptr, 16) & 0x2)) continue;  // no gateway
        // The parsed word goes in without a byte swap, since the kernel printed it in the same
        // order: on a little-endian machine "0100000A" is stored as the bytes 10, 0, 0, 1.
        in_addr address{static_cast<in_addr_t>(std::stoul(gateway, nullptr, 16))};
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &address, text, sizeof text)) return text;
    }
    return "";
}

// The next hop of the IPv6 default route in /proc/net/ipv6_route.
std::string KernelIpv6Gateway() {
    std::ifstream in("/proc/net/ipv6_route");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string destination, length, source, sourceLength, hop, metric, refs, use, flags;
        fields >> destination >> length >> source >> sourceLength >> hop >> metric >> refs >>
            use >> flags;
        // Only a prefix of length 0 with a next hop counts; a hop of all zeros means there is
        // none. The size check makes sure that the loop below finds 16 pairs.
        if (length != "00" || hop.size() != 32 || destination != std::string(32, '0') ||
            hop == std::string(32, '0') || !(std::stoul(flags, nullptr, 16) & 0x2))
            continue;
        in6_addr address;
        // These digits are already in network order, so pair i becomes byte i: i = 1 takes
        // characters 2 and 3.
        for (int i = 0; i < 16; ++i)
            address.s6_addr[i] = static_cast<uint8_t>(std::stoul(hop.substr(2 * i, 2), nullptr, 16));
        char text[INET6_ADDRSTRLEN];
        if (::inet_ntop(AF_INET6, &address, text, sizeof text)) return text;
    }
    return "";
}

}  // namespace

void Inventory::SetDefaultGateways(const DefaultGateways& set) {
    // Both texts are checked before either is stored. An empty one is allowed and means no gateway
    // for that family.
    if (!set.ipv4.empty() && !IsAddress(AF_INET, set.ipv4))
        throw ControlError(400, "\"defaultGateway\" is an IPv4 address: " + set.ipv4);
    if (!set.ipv6.empty() && !IsAddress(AF_INET6, set.ipv6))
        throw ControlError(400, "\"ipV6DefaultGateway\" is an IPv6 address: " + set.ipv6);
    Lock lock(mutex);
    gateways = set;
}

DefaultGateways Inventory::GetDefaultGateways() {
    {
        Lock lock(mutex);
        // Gateways that were set replace the kernel's as a pair: with only IPv4 set, IPv6 is
        // reported empty and not read from the kernel.
        if (gateways) return *gateways;
    }
    return {KernelIpv4Gateway(), KernelIpv6Gateway()};
}

void Inventory::RemoveRuleset(const std::string& key) {
    Lock lock(mutex);
    // An unknown key removes nothing and is no error.
    std::erase_if(rulesets, [&](const FirewallRuleset& r) { return r.key == key; });
}

std::string Inventory::DescribeJson() {
    // Held for the whole text, so that all lists show one moment. What is called below must
    // therefore not take the mutex.
    Lock lock(mutex);
    std::ostringstream out;
    out << "{\"host\":" << JsonText(_settings.hostName)
        << ",\"hostUuid\":" << JsonText(HostUuidText(_uuid))
        << ",\"lockedPowerOns\":" << lockedPowerOns << ",\"datastores\":[";
    bool first = true;
    for (auto& [name, ds] : _datastores) {
        out << (first ? "" : ",") << "{\"name\":" << JsonText(name)
            << ",\"id\":" << JsonText(ds->GetMoRef()->GetId())
            << ",\"type\":" << JsonText(ds->type)
            << ",\"accessible\":" << (ds->accessible ? "true" : "false") << ",\"metadata\":{";
        bool firstKey = true;
        for (const auto& [key, value] : ds->metadata) {
            out << (firstKey ? "" : ",") << JsonText(key.second) << ":" << JsonText(value);
            firstKey = false;
        }
        out << "}}";
        first = false;
    }
    out << "],\"vms\":[";
    first = true;
    for (auto& [id, vm] : _vms) {
        // Three answers in one number: below 0 is printed as null, 0 as false and anything above
        // as true.
        const int32_t clean = vm->ReportedCleanPowerOffLocked();
        out << (first ? "" : ",") << "{\"id\":" << JsonText(id)
            << ",\"name\":" << JsonText(vm->name)
            << ",\"path\":" << JsonText(vm->DatastorePath())
            << ",\"powerState\":" << JsonText(PowerText(vm->power))
            << ",\"runsHere\":" << (vm->lockFd >= 0 ? "true" : "false")
            << ",\"cleanPowerOff\":" << (clean < 0 ? "null" : clean ? "true" : "false")
            << ",\"question\":" << JsonText(vm->questionId)
            << ",\"lastAnswer\":" << JsonText(vm->lastAnswer)
            << ",\"reconfigurations\":" << vm->reconfigurations
            << ",\"locationId\":" << JsonText(vm->locationId) << ",\"cpuShares\":"
            << (vm->cpuAllocation && vm->cpuAllocation->shares
                    ? std::to_string(vm->cpuAllocation->shares->shares)
                    : "null")
            << ",\"memoryShares\":"
            << (vm->memoryAllocation && vm->memoryAllocation->shares
                    ? std::to_string(vm->memoryAllocation->shares->shares)
                    : "null")
            << ",\"extraConfig\":{";
        bool firstKey = true;
        for (const auto& [key, value] : vm->extraConfig) {
            out << (firstKey ? "" : ",") << JsonText(key) << ":" << JsonText(value);
            firstKey = false;
        }
        out << "}}";
        first = false;
    }
    out << "],\"configSyncs\":" << configSyncs << ",\"systemResources\":[";
    first = true;
    std::vector<Zund::Host::SystemResourceInfo*> walk;
    if (systemResources) walk.push_back(systemResources.GetPtr());
    while (!walk.empty()) {
        Zund::Host::SystemResourceInfo* node = walk.back();
        walk.pop_back();
        // A pool without configuration or memory allocation prints null for limit and reservation,
        // the same as one whose values are unset.
        const Zund::ResourceAllocationInfo* memory =
            node->config ? node->config->memoryAllocation.GetPtr() : nullptr;
        out << (first ? "" : ",") << "{\"key\":" << JsonText(node->key) << ",\"limit\":"
            << (memory && memory->limit ? std::to_string(*memory->limit) : "null")
            << ",\"reservation\":"
            << (memory && memory->reservation ? std::to_string(*memory->reservation) : "null")
            << "}";
        first = false;
        // Pushed last to first, because the stack gives back the newest: children come out in
        // their own order, each pool ahead of those below it.
        for (uint32_t i = node->GetChild()->GetLength(); i > 0; --i)
            walk.push_back(node->GetChild()->Get(i - 1));
    }
    out << "],\"sslThumbprints\":[";
    first = true;
    for (const auto& [owner, thumbprints] : sslThumbprints) {
        out << (first ? "" : ",") << "{\"principal\":" << JsonText(owner.first)
            << ",\"ownerTag\":" << JsonText(owner.second) << ",\"thumbprints\":[";
        bool firstThumbprint = true;
        for (const std::string& thumbprint : thumbprints) {
            out << (firstThumbprint ? "" : ",") << JsonText(thumbprint);
            firstThumbprint = false;
        }
        out << "]}";
        first = false;
    }
    out << "],\"firewallRefreshes\":" << firewallRefreshes << ",\"rulesets\":[";
    first = true;
    for (const FirewallRuleset& ruleset : rulesets) {
        out << (first ? "" : ",") << "{\"key\":" << JsonText(ruleset.key)
            << ",\"enabled\":" << (ruleset.enabled ? "true" : "false") << "}";
        first = false;
    }
    out << "],\"proxyEndpointsAdded\":" << proxyEndpointsAdded
        << ",\"proxyEndpointsRemoved\":" << proxyEndpointsRemoved << ",\"proxyEndpoints\":[";
    first = true;
    // The test for a null list comes first, so a host with no endpoint list prints an empty array.
    for (size_t i = 0; proxyEndpoints && i < proxyEndpoints->GetLength(); ++i) {
        Zund::ProxyService_::EndpointSpec* endpoint = proxyEndpoints->Get(i);
        // An endpoint that is not a local service has no port of this kind and is listed with 0.
        auto* local = dynamic_cast<Zund::ProxyService_::LocalServiceSpec*>(endpoint);
        out << (first ? "" : ",") << "{\"namespace\":" << JsonText(endpoint->serverNamespace)
            << ",\"accessMode\":" << JsonText(endpoint->accessMode)
            << ",\"port\":" << (local ? local->port : 0) << "}";
        first = false;
    }
    out << "],\"tasks\":[";
    first = true;
    for (auto& task : _tasks) {
        out << (first ? "" : ",") << task->DescribeJsonLocked();
        first = false;
    }
    out << "]}";
    return out.str();
}

}  // namespace Lumdsim

#pragma once
// The agent's front end to the host configuration store. Whether the store is
// used is decided once, when the front end is made: the client library must
// exist, the integration switch be on, the library load with all fifteen
// entry points, and the store hold a settings object for "qel" (the user
// configuration, else the default one). Otherwise every setting comes from
// the configuration file.
//
// Enabled, the fourteen store settings are read from the settings object
// loaded at start-up (a cache that only SetLong changes); a setting that the
// store does not hold, or cannot read, comes from the configuration file and
// its default as if the store were off, so a broken store never turns a
// setting into 0. A value a setting cannot work with (a time-out of 0, a
// negative count), from the store or the file, is not used either: the
// file's usable value or the default is, and the value is logged once. The
// blob and host-list operations take fresh handles for each call. Nothing
// throws: failures are logged on the root logger and answered as false, null
// or the file's value.
//
// Threads: the process instance is made on the main thread during start-up;
// later calls come from any thread and take no lock of their own (the client
// library serialises its calls) but the one of the values already logged.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include "brix/qel/vellumkit/VellumkitClient.h"

class QelVellumkit {
  public:
    struct Options {
        std::string libraryPath;
        // The integration switch; the feature table's when empty.
        std::function<bool()> integrationSwitch;
    };

    // The process-wide front end over "/lib64/libvellumkitc.so", made on
    // first use and never destroyed.
    static QelVellumkit* GetInstance();

    explicit QelVellumkit(Options options);
    QelVellumkit(const QelVellumkit&) = delete;
    QelVellumkit& operator=(const QelVellumkit&) = delete;
    ~QelVellumkit();

    bool IsEnabled() const { return _enabled; }

    int64_t GetLong(int64_t defaultValue, const char* key);
    std::string GetString(const std::string& defaultValue, const char* key);
    // Whether the text after the last '.' of the key is a store setting.
    bool IsStoreSetting(const std::string& key) const;
    // The store name of one of the fourteen names, taken as given.
    bool GetStoreName(const std::string& name, std::string& storeName) const;
    // Writes one setting (by store name) to the store and to the cache; the
    // value text is read as a decimal integer up to its first non-digit. A
    // text without one, or a value the setting cannot work with, is refused
    // (logged, false) and the setting keeps its value.
    bool SetLong(const std::string& storeName, const std::string& valueText);

    // The bytes and text come from the client library (malloc) and belong to
    // the caller; on failure they stay null and 0.
    void ReadClusterData(uint8_t*& bytes, int64_t& length);
    void ReadVmMetadata(uint8_t*& bytes, int64_t& length);
    void ReadHostList(char*& text, int64_t& length);
    bool WriteClusterData(const uint8_t* bytes, int64_t length);
    bool WriteVmMetadata(const uint8_t* bytes, int64_t length);
    bool WriteHostList(const std::string& text);

    // Camel case to the store's form: "memReservationMB" gives
    // "mem_reservation_MB"; only the text after the last '.' counts.
    static std::string ToStoreName(const std::string& key);
    // The fourteen store settings, in their order.
    static const char* const kStoreSettings[14];

    // The values a store setting (named as the key's text after its last
    // '.', or by its store name) works with; any value for other keys.
    struct Range {
        int64_t lowest;
        int64_t highest;
    };
    static Range UsableRange(const std::string& key);
    // Whether value is usable for key; when not, logs once per name shown,
    // value and source into logged (guarded by lock) that fallback is used
    // instead.
    static bool CheckUsable(const std::string& key, const std::string& shown, int64_t value,
                            const char* source, int64_t fallback, std::set<std::string>& logged,
                            std::mutex& lock);
    // Whether text is a decimal number of 64 bits and nothing else.
    static bool IsWholeNumber(const std::string& text);
    // The integration switch of the feature table.
    static bool IntegrationSwitchOn();
    // Replaces the feature table's switch for the process (test programs).
    static void SetIntegrationSwitch(bool (*on)());

  private:
    struct Api {
        VellumkitCreateObjectFn CreateObject;
        VellumkitDestroyObjectFn DestroyVellumkitObject;
        VellumkitGetValueBoolFn GetValueBool;
        VellumkitGetValueStrFn GetValueStr;
        VellumkitSetValueStrFn SetValueStr;
        VellumkitGetValueLongFn GetValueLong;
        VellumkitSetValueLongFn SetValueLong;
        VellumkitGetValueBinaryFn GetValueBinary;
        VellumkitSetValueBinaryFn SetValueBinary;
        VellumkitGetStoreFn GetStore;
        VellumkitDestroyStoreFn DestroyStore;
        VellumkitUpdateFn Update;
        VellumkitGetFn Get;
        VellumkitGetFn GetDefaultConfig;
        VellumkitSetBootStatusFn SetBootStatus;
    };
    enum class Config { User, Default };
    enum class Read { Value, Absent, Failed };

    void Init();
    bool IsAvailable() const;
    void RealiseDesiredConfig();
    // The key's object, or null; the store handle is kept in store.
    void* ReadObject(const char* key, Config which, void*& store);
    void* ReadObjectOnce(const char* key, Config which, void*& store);
    // A new empty object of the key for writing, or null (logged).
    void* CreateStoreObject(const char* key, void*& store);
    void Release(void* store, void* object);
    // Clears both handles, then releases what they held.
    void TakeAndRelease(void*& store, void*& object);
    // The same after a throwing call, whose failure is already logged.
    void ReleaseAfterThrow(void*& store, void*& object);
    // The steps after the object's creation; stored tells whether the store
    // took the value (the cache follows it).
    bool SetLongOnce(const std::string& storeName, const std::string& valueText, int64_t value,
                     void*& store, void*& object, bool& stored);
    // One store setting from the settings object through read (given the
    // store name); failures other than an absent value are logged.
    Read ReadCached(const std::string& key, const std::function<int(const char*)>& read);
    void ReadBlob(const char* key, uint8_t*& bytes, int64_t& length);
    bool WriteBlob(const char* key, const uint8_t* bytes, int64_t length);
    // Fresh handles, the setter, the commit; text: the host list's messages.
    bool WriteObject(const char* key, int64_t length,
                     const std::function<int(void*)>& set,
                     const std::string* text = nullptr);
    bool WriteObjectOnce(const char* key, int64_t length, const std::function<int(void*)>& set,
                         const std::string* text, void*& store, void*& object);

    // A store read that failed with status, logged once per setting and
    // status; the value's text when it is text rather than a number.
    void ReportFailedRead(const std::string& name, int status);
    // Logs once that the file's text for key is no number and used is taken.
    void ReportNotANumber(const std::string& key, const std::string& text, int64_t used);

    Options _options;
    Api _api{};
    std::mutex _loggedLock;
    std::set<std::string> _logged;  // the unusable values and failed reads logged
    std::unordered_set<std::string> _settings;
    void* _settingsObject = nullptr;
    bool _enabled = false;
};

#pragma once
// The one-shot move of the agent's older data files into the host
// configuration store (option -u): the host list, the cluster configuration
// and the VM metadata files are stored under their keys and renamed with the
// prefix "old-", and the fourteen store settings of the configuration file
// are stored in the object "qel". It binds its own entry points of the client
// library and needs no other start-up; it reports only through syslog.

#include <cstdint>
#include <functional>
#include <string>

#include "brix/qel/vellumkit/VellumkitClient.h"

class QelUpgrade {
  public:
    struct Paths {
        std::string library;
        // Holds the data files and "qel.cfg"; ends in '/'.
        std::string configDirectory;
    };
    // Receives each message with its syslog priority.
    using Sink = std::function<void(int priority, const std::string& text)>;

    // The fixed paths and syslog.
    QelUpgrade();
    QelUpgrade(Paths paths, Sink sink);

    // True when every step stored its data, or when the library cannot be
    // bound (nothing to move then).
    bool Run();

    // The whole file and its size; empty with size 0 when it cannot be read.
    static std::string ReadTextFile(const std::string& path, int64_t& size);
    static std::string ReadBinaryFile(const std::string& path, int64_t& size);

  private:
    struct Api {
        VellumkitCreateObjectFn CreateObject;
        VellumkitDestroyObjectFn DestroyVellumkitObject;
        VellumkitSetValueStrFn SetValueStr;
        VellumkitSetValueLongFn SetValueLong;
        VellumkitSetValueBinaryFn SetValueBinary;
        VellumkitGetStoreFn GetStore;
        VellumkitDestroyStoreFn DestroyStore;
        VellumkitUpdateFn SetUserData;
    };
    struct DataFile;

    void Log(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool CreateStoreObject(const char* key, void*& store, void*& object);
    void Release(void* store, void* object);
    bool UpgradeFile(const DataFile& file);
    bool UpgradeSettings();

    Paths _paths;
    Sink _sink;
    Api _api{};
};

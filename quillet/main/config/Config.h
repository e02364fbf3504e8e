#pragma once
// The configuration model: a primary tree (the settings of the configuration
// file) and a defaults tree (values supplied by code), addressed by '/'
// paths whose components are "name" or "name[key]". Lookups try the primary
// tree first and fall back to the defaults; changes go to the tree the view
// was opened on.
//
// A setting is read at its place of use with a default: the caller stores the
// default in the output and the getter replaces it only when a value exists.

#include <cstdint>
#include <string>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Service {

class Config : public virtual Object {
public:
    class View : public virtual Object {
    public:
        // Getters return false and leave the output alone when there is no
        // value; the numeric and boolean ones treat an empty value as none and
        // throw NumberFormatException for text that does not parse (its
        // NumberRangeException for numbers outside the output's range).
        virtual bool GetInt(const std::string& path, int32_t& out) = 0;
        virtual bool GetUInt(const std::string& path, uint32_t& out) = 0;
        virtual bool GetInt64(const std::string& path, int64_t& out) = 0;
        virtual bool GetBool(const std::string& path, bool& out) = 0;
        virtual bool GetDouble(const std::string& path, double& out) = 0;
        virtual bool GetString(const std::string& path, std::string& out) = 0;
        virtual void Set(const std::string& path, const std::string& value) = 0;
        virtual void SetInt(const std::string& path, int32_t value) = 0;
        virtual void SetInt64(const std::string& path, int64_t value) = 0;
        virtual void SetBool(const std::string& path, bool value) = 0;
        virtual void SetDouble(const std::string& path, double value) = 0;
        // Removes the node and the ancestors it leaves empty.
        virtual bool Remove(const std::string& path) = 0;
        virtual bool HasValue(const std::string& path) = 0;
        // Always hands out a view; answers whether its node exists now.
        virtual bool GetView(const std::string& path, Ref<View>& out) = 0;

        virtual bool GetInt(const char* path, int32_t& out) { return GetInt(std::string(path), out); }
        virtual bool GetUInt(const char* path, uint32_t& out) { return GetUInt(std::string(path), out); }
        virtual bool GetInt64(const char* path, int64_t& out) { return GetInt64(std::string(path), out); }
        virtual bool GetBool(const char* path, bool& out) { return GetBool(std::string(path), out); }
        virtual bool GetDouble(const char* path, double& out) { return GetDouble(std::string(path), out); }
        virtual bool GetString(const char* path, std::string& out) {
            return GetString(std::string(path), out);
        }
        virtual void Set(const std::string& path, const char* value) { Set(path, std::string(value)); }
        virtual void Set(const char* path, const std::string& value) { Set(std::string(path), value); }
        virtual void Set(const char* path, const char* value) {
            Set(std::string(path), std::string(value));
        }
        virtual void SetInt(const char* path, int32_t value) { SetInt(std::string(path), value); }
        virtual void SetInt64(const char* path, int64_t value) { SetInt64(std::string(path), value); }
        virtual void SetBool(const char* path, bool value) { SetBool(std::string(path), value); }
        virtual void SetDouble(const char* path, double value) { SetDouble(std::string(path), value); }
        virtual bool Remove(const char* path) { return Remove(std::string(path)); }
        virtual bool HasValue(const char* path) { return HasValue(std::string(path)); }
        virtual bool GetView(const char* path, Ref<View>& out) { return GetView(std::string(path), out); }

        // Replaces this view's subtree by a copy of the source's, placed at path.
        virtual void Copy(const std::string& path, View* source) = 0;
        virtual void Merge(View* source, bool keepExisting) = 0;
        // Names ("name" or "name[key]") of the children at path, primary tree only.
        virtual bool GetChildren(const std::string& path, std::vector<std::string>& out) = 0;
        virtual bool GetChildren(const std::string& path, const std::string& name,
                                 std::vector<std::string>& out) = 0;
        // Moves the source's whole primary tree to path, which must be new.
        virtual void Attach(const std::string& path, Config* source) = 0;
        // The key after the greatest key of the path's last name: a four-digit
        // counter at the end of the key is incremented, "0000" starts one.
        virtual void GetNextKey(const std::string& path, std::string& out) = 0;

    protected:
        ~View() = default;
    };

    virtual void Load() = 0;
    virtual bool Save() = 0;
    // True for a configuration without storage.
    virtual bool IsScratch() const = 0;
    virtual void GetRootView(Ref<View>& out) = 0;
    virtual bool GetView(const std::string& path, Ref<View>& out) = 0;
    virtual bool GetView(const char* path, Ref<View>& out) { return GetView(std::string(path), out); }
    // Views whose writes fill the defaults tree.
    virtual void GetDefaultsView(Ref<View>& out) = 0;
    virtual bool GetDefaultsView(const std::string& path, Ref<View>& out) = 0;

protected:
    ~Config() = default;
};

// The defaults tree of config becomes a copy of the source.
void SetConfigDefaults(Config* config, Config::View* source);

// A configuration without storage (Load and Save are not supported).
void CreateScratchConfig(Ref<Config>& out);

}  // namespace Quillet::Service

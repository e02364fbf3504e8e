#pragma once
// A read-only source of settings addressed by '/' paths, through which the
// core runtime reads its configuration (the log set-up, the thread pool and
// the thread control). The configuration layer adapts its views to it; tests
// supply their own.

#include <cstdint>
#include <string>
#include <vector>

namespace Quillet::Service {

class SettingSource {
public:
    // Each getter leaves value unchanged and answers false when the key is
    // absent; a value of the wrong form throws.
    virtual bool GetInt(const std::string& path, int32_t& value) const = 0;
    virtual bool GetInt64(const std::string& path, int64_t& value) const = 0;
    virtual bool GetBool(const std::string& path, bool& value) const = 0;
    virtual bool GetString(const std::string& path, std::string& value) const = 0;
    // The paths of the elements named name directly under the root, in the
    // source's order; an element with a key is addressed as "name[key]".
    virtual std::vector<std::string> GetChildren(const std::string& name) const = 0;

protected:
    ~SettingSource() = default;
};

}  // namespace Quillet::Service

#pragma once
// One started App per test process over a configuration file of its own, and
// a capture of the root logger's records.

#include <string>

#include "quillet/main/config/Config.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace KvxTest {

// The App's configuration file; the App is started on the first call.
const std::string& ConfigPath();
const std::string& TempDir();
// Sets (empty value: removes) a node of the App's configuration in memory.
void SetConfig(const std::string& path, const std::string& value);

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::string Get() const;
    bool Contains(const std::string& text) const {
        return Get().find(text) != std::string::npos;
    }
    size_t Count(const std::string& text) const;

  private:
    std::string _name;
    Quillet::Ref<Quillet::StringWriter> _text;
};

}  // namespace KvxTest

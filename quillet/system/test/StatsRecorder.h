#pragma once
// A statistics builder for tests: every value it is given, under its path
// written as "segment/segment/name".

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quillet/system/LwStats.h"

namespace Quillet::PerfCounter::Test {

class StatsRecorder final : public LwStatsBuilder {
public:
    void PushName(const std::string& segment) override { _path.push_back(segment); }
    void PopName() override { _path.pop_back(); }
    void SetValue(const std::string& name, int64_t value) override {
        std::string key;
        for (const auto& segment : _path) key += segment + "/";
        values[key + name] = value;
    }
    std::map<std::string, int64_t> values;

private:
    std::vector<std::string> _path;
};

}  // namespace Quillet::PerfCounter::Test

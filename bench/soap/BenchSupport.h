#pragma once
// What the SOAP benchmarks share: bare expat with empty handlers over the
// same bytes and chunks as the streaming parser (the baseline), and the
// console reporter that keeps each benchmark's time per iteration by name
// (the median when the runs are repeated), for printing ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <expat.h>

namespace QelBench {

namespace Detail {
inline void OnStart(void*, const XML_Char*, const XML_Char**) {}
inline void OnEnd(void*, const XML_Char*) {}
inline void OnText(void*, const XML_Char*, int) {}
}  // namespace Detail

// Through expat's own buffer, chunk bytes at a time; false when expat failed.
inline bool ParseWithBareExpat(const std::string& text, size_t chunk) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, &Detail::OnStart, &Detail::OnEnd);
    XML_SetCharacterDataHandler(parser, &Detail::OnText);
    size_t offset = 0;
    bool ok = true;
    while (ok && offset < text.size()) {
        const size_t n = std::min(chunk, text.size() - offset);
        void* buffer = XML_GetBuffer(parser, static_cast<int>(n));
        std::memcpy(buffer, text.data() + offset, n);
        offset += n;
        ok = XML_ParseBuffer(parser, static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
    }
    ok = ok && XML_ParseBuffer(parser, 0, XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            std::string& source = _kinds[run.run_name.function_name];
            if (!aggregate && source == "median") continue;
            source = aggregate ? "median" : "run";
            _times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time of one benchmark over another's; 0 when either did not run.
    double Ratio(const std::string& name, const std::string& base) const {
        const auto a = _times.find(name);
        const auto b = _times.find(base);
        if (a == _times.end() || b == _times.end() || b->second <= 0) return 0;
        return a->second / b->second;
    }

  private:
    std::map<std::string, double> _times;
    std::map<std::string, std::string> _kinds;
};

}  // namespace QelBench

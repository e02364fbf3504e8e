#pragma once
// The dictionary entries of the management server's VM metadata, from
// (index, name) pairs.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bindings/brix/brix.h"

namespace ClusterTest {

inline Quillet::Ref<Ostik::DataArray<Brix::DictionaryEntry>> Entries(
    const std::vector<std::pair<int32_t, std::string>>& entries) {
    Quillet::Ref<Ostik::DataArray<Brix::DictionaryEntry>> out(
        Ostik::DataArray<Brix::DictionaryEntry>::CreateEmpty());
    for (const auto& [index, name] : entries) {
        Quillet::Ref<Brix::DictionaryEntry> entry(new Brix::DictionaryEntry());
        entry->index = index;
        entry->name = name;
        out->elements.push_back(entry);
    }
    return out;
}

}  // namespace ClusterTest

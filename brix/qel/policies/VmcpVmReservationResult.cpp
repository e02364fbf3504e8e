/*
 * Turns reservation results into one line of text and back. Serialize puts the entry count first,
 * and Deserialize uses it as an upper limit for its loop. Each VM id carries its length, so an id
 * may hold blanks or digits without confusing the reader.
 */
#include "brix/qel/policies/VmcpVmReservationResult.h"

#include <cctype>
#include <charconv>

namespace Brix {

namespace {

constexpr size_t kMaxVmIdLength = 2048;

// A decimal number after optional blanks.
template <class T>
bool ReadNumber(const std::string& text, size_t& at, T& out) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const char* begin = text.data() + at;
    auto [end, error] = std::from_chars(begin, text.data() + text.size(), out);
    if (error != std::errc()) return false;
    at += static_cast<size_t>(end - begin);
    return true;
}

}  // namespace

void VmReservationResult::Serialize(std::string& out) const {
    // An empty list gives "0 ", which Deserialize refuses.
    out = std::to_string(entries.size()) + " ";
    for (const Entry& entry : entries) {
        out += std::to_string(entry.vmId.size()) + " " + entry.vmId;
        out += std::to_string(entry.value) + " " + std::to_string(entry.issueTime) + " ";
    }
}

bool VmReservationResult::Deserialize(const std::string& text) {
    entries.clear();
    size_t at = 0;
    int64_t count = 0;
    if (!ReadNumber(text, at, count) || count < 1) return false;
    for (int64_t i = 0; i < count; ++i) {
        while (at < text.size() && text[at] == ' ') ++at;
        if (at == text.size()) break;  // the text ended early
        size_t length = 0;
        // The length limit is tested before the sum, so the sum cannot overflow. The extra 1 is
        // the blank between length and id: in "1 3 vm10 50 " the id is "vm1", the value 0 and the
        // issue time 50.
        if (!ReadNumber(text, at, length) || length > kMaxVmIdLength || at + 1 + length > text.size())
            return false;
        Entry entry;
        entry.vmId = text.substr(at + 1, length);
        at += 1 + length;
        // An entry without both numbers is dropped and ends the loop, yet the call still returns
        // true.
        if (!ReadNumber(text, at, entry.value) || !ReadNumber(text, at, entry.issueTime)) break;
        entries.push_back(std::move(entry));
    }
    return true;
}

}  // namespace Brix

#pragma once
// A payload layout declared once, as a table of fields over a message
// struct, and the one encoder, decoder and length check that every
// fixed-form message type runs through. Only QelMsgs.cpp uses it, but for
// the protected-list file, which takes the record's field places from
// RecordLayout().
//
// A layout is a fixed part (its size declared, reserved bytes zero) and at
// most one counted part: bytes whose u32 length sits in the fixed part, or
// protected-list records whose u32 count does. Decoding checks, in this
// order, the size against the fixed part, the bounds of every text field
// and count, the size against the counted part, the value limits, and each
// record; the first failure names the layout's refusal for it. Nothing is
// stored into the output before every check has passed.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brix/qel/transport/QelMsgs.h"
#include "quillet/system/Format.h"
#include "quillet/system/Ref.h"

namespace Brix::Cluster::Wire {

enum class Kind : uint8_t {
    // An integer of the member's width; a bool goes as 0/1.
    Number,
    // A raw byte array of the member's size.
    Bytes,
    // Raw bytes in a field of `width`, their u32 length at `lengthAt`.
    Text,
    // The counted part: bytes from `offset`, their u32 length at `lengthAt`.
    Counted,
    // A u8 present flag at `offset` and the value of `width` bytes at `valueAt`;
    // absent reads as -1.
    Optional,
    // The counted part: protected-list records from `offset`, their u32 count at
    // `lengthAt`.
    Records,
};

// Fields the agent's feature switches carry or leave absent.
enum class Gate : uint8_t { Always, StmStartTimes, PmemFailover };
struct Switches {
    bool stmStartTimes = false;
    bool pmemFailover = false;
    bool Open(Gate gate) const {
        return gate == Gate::Always ||
               (gate == Gate::StmStartTimes ? stmStartTimes : pmemFailover);
    }
};

template <class S>
using Member = std::variant<bool S::*, uint8_t S::*, uint32_t S::*, int32_t S::*,
                            uint64_t S::*, int64_t S::*, std::string S::*,
                            uint8_t (S::*)[16], std::vector<ProtectedRecord> S::*>;

template <class S>
struct Field {
    const char* name;
    Kind kind;
    uint32_t offset;
    Member<S> member;
    uint32_t width = 0;     // Text: the field's room; Optional: the value's bytes
    uint32_t lengthAt = 0;  // Text, Counted, Records: where the u32 length or count is
    uint32_t valueAt = 0;   // Optional
    Gate gate = Gate::Always;
    bool S::*guard = nullptr;   // written and read only when this member is set
    uint64_t max = UINT64_MAX;  // Number: larger values are refused
};

template <class S, class T>
constexpr Field<S> Num(const char* name, uint32_t offset, T S::*member,
                       uint64_t max = UINT64_MAX) {
    Field<S> f{name, Kind::Number, offset, member};
    f.max = max;
    return f;
}
template <class S>
constexpr Field<S> Bytes(const char* name, uint32_t offset, uint8_t (S::*member)[16],
                         bool S::*guard) {
    Field<S> f{name, Kind::Bytes, offset, member};
    f.guard = guard;
    return f;
}
template <class S>
constexpr Field<S> Text(const char* name, uint32_t lengthAt, uint32_t offset,
                        uint32_t width, std::string S::*member,
                        Gate gate = Gate::Always) {
    Field<S> f{name, Kind::Text, offset, member, width, lengthAt};
    f.gate = gate;
    return f;
}
template <class S>
constexpr Field<S> Counted(const char* name, uint32_t lengthAt, uint32_t offset,
                           std::string S::*member) {
    return {name, Kind::Counted, offset, member, 0, lengthAt};
}
template <class S, class T>
constexpr Field<S> Optional(const char* name, uint32_t offset, uint32_t valueAt,
                            uint32_t width, T S::*member, Gate gate = Gate::Always) {
    Field<S> f{name, Kind::Optional, offset, member, width};
    f.valueAt = valueAt;
    f.gate = gate;
    return f;
}
template <class S>
constexpr Field<S> Records(const char* name, uint32_t countAt, uint32_t offset,
                           std::vector<ProtectedRecord> S::*member) {
    return {name, Kind::Records, offset, member, 0, countAt};
}

// What a refusal's line names, filled into its %1 and %2.
enum class Args : uint8_t {
    None,
    PayloadFixed,     // the payload length and the fixed part's size
    PayloadNamed,     // the payload length and the refusal's `named` number
    PayloadExpected,  // the payload length and fixed part + counted part
    ExpectedPayload,  // the same, the other way round
    CountRoom,  // the counted length (0 when short) and the payload less the fixed part
    Value,      // the refused value
    Index,      // the index of the refused record
};

struct Refusal {
    const char* text = nullptr;
    Args args = Args::None;
    bool close = false;
    int32_t level = 0;
    uint32_t named = 0;
};

enum class Size : uint8_t {
    Exact,    // the payload is the fixed part
    AtLeast,  // bytes after the fixed part are ignored
    Counted,  // the payload is the fixed part and the counted part
};

template <class S>
struct Layout {
    uint32_t fixed = 0;
    Size size = Size::Exact;
    std::span<const Field<S>> fields = {};
    Refusal tooShort = {};   // the fixed-part check
    Refusal badField = {};   // a text or count beyond its bounds
    Refusal mismatch = {};   // the counted-part check
    Refusal badValue = {};   // a number beyond its limit
    Refusal badRecord = {};  // a record whose texts are beyond their bounds
    uint64_t maxCountedBytes = UINT64_MAX;
};

// The protected-list record, shared by the reply of type 20.
const Layout<ProtectedRecord>& RecordLayout();

namespace Detail {

template <class T>
void Put(char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}
template <class T>
T Get(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

inline uint64_t GetWidth(const char* at, uint32_t width) {
    switch (width) {
        case 1:
            return Get<uint8_t>(at);
        case 4:
            return Get<uint32_t>(at);
        default:
            return Get<uint64_t>(at);
    }
}
inline void PutWidth(char* at, uint32_t width, uint64_t value) {
    switch (width) {
        case 1:
            Put<uint8_t>(at, static_cast<uint8_t>(value));
            break;
        case 4:
            Put<uint32_t>(at, static_cast<uint32_t>(value));
            break;
        default:
            Put<uint64_t>(at, value);
            break;
    }
}

// A fixed field keeps at most its width; longer text does not occur in the
// hypervisor's paths and identifiers and is cut rather than spilled.
inline std::string Fit(const std::string& text, uint32_t width) {
    return text.size() <= width ? text : text.substr(0, width);
}

}  // namespace Detail

// The bytes of the counted part that `in` needs.
template <class S>
uint64_t CountedBytes(const Layout<S>& layout, const S& in) {
    uint64_t bytes = 0;
    for (const Field<S>& f : layout.fields) {
        if (f.kind == Kind::Counted)
            bytes += (in.*std::get<std::string S::*>(f.member)).size();
        if (f.kind == Kind::Records)
            bytes += static_cast<uint64_t>(RecordLayout().fixed) *
                     (in.*std::get<std::vector<ProtectedRecord> S::*>(f.member)).size();
    }
    return bytes;
}

template <class S>
void Write(const Layout<S>& layout, const S& in, Switches on, char* payload);

template <class S>
void WriteField(const Field<S>& f, const S& in, Switches on, char* payload) {
    using namespace Detail;
    if (!on.Open(f.gate) || (f.guard && !(in.*f.guard))) return;
    char* at = payload + f.offset;
    switch (f.kind) {
        case Kind::Number:
            std::visit(
                [&](auto member) {
                    using T = std::remove_cvref_t<decltype(in.*member)>;
                    if constexpr (std::is_same_v<T, bool>)
                        Put<uint8_t>(at, in.*member ? 1 : 0);
                    else if constexpr (std::is_integral_v<T>)
                        Put<T>(at, in.*member);
                },
                f.member);
            break;
        case Kind::Bytes: {
            const auto& bytes = in.*std::get<uint8_t(S::*)[16]>(f.member);
            std::memcpy(at, bytes, sizeof bytes);
            break;
        }
        case Kind::Text: {
            const std::string text =
                Fit(in.*std::get<std::string S::*>(f.member), f.width);
            Put<uint32_t>(payload + f.lengthAt, static_cast<uint32_t>(text.size()));
            std::memcpy(at, text.data(), text.size());
            break;
        }
        case Kind::Counted: {
            const std::string& text = in.*std::get<std::string S::*>(f.member);
            Put<uint32_t>(payload + f.lengthAt, static_cast<uint32_t>(text.size()));
            std::memcpy(at, text.data(), text.size());
            break;
        }
        case Kind::Optional: {
            int64_t value = 0;
            std::visit(
                [&](auto member) {
                    using T = std::remove_cvref_t<decltype(in.*member)>;
                    if constexpr (std::is_same_v<T, int64_t> ||
                                  std::is_same_v<T, int32_t>)
                        value = in.*member;
                },
                f.member);
            Put<uint8_t>(at, value >= 0 ? 1 : 0);
            if (value >= 0)
                PutWidth(payload + f.valueAt, f.width,
                         f.width == 1 ? (value ? 1 : 0) : static_cast<uint64_t>(value));
            break;
        }
        case Kind::Records: {
            const auto& records =
                in.*std::get<std::vector<ProtectedRecord> S::*>(f.member);
            Put<uint32_t>(payload + f.lengthAt, static_cast<uint32_t>(records.size()));
            for (size_t i = 0; i < records.size(); ++i)
                Write(RecordLayout(), records[i], on, at + i * RecordLayout().fixed);
            break;
        }
    }
}

// Writes every open field into a zeroed payload of the layout's size.
template <class S>
void Write(const Layout<S>& layout, const S& in, Switches on, char* payload) {
    for (const Field<S>& f : layout.fields) WriteField(f, in, on, payload);
}

template <class S>
void ReadField(const Field<S>& f, const char* payload, Switches on, S& out);

template <class S>
void Read(const Layout<S>& layout, const char* payload, Switches on, S& out) {
    for (const Field<S>& f : layout.fields) ReadField(f, payload, on, out);
}

template <class S>
void ReadField(const Field<S>& f, const char* payload, Switches on, S& out) {
    using namespace Detail;
    if (!on.Open(f.gate)) return;
    const char* at = payload + f.offset;
    switch (f.kind) {
        case Kind::Number:
            std::visit(
                [&](auto member) {
                    using T = std::remove_cvref_t<decltype(out.*member)>;
                    if constexpr (std::is_same_v<T, bool>)
                        out.*member = Get<uint8_t>(at) != 0;
                    else if constexpr (std::is_integral_v<T>)
                        out.*member = Get<T>(at);
                },
                f.member);
            break;
        case Kind::Bytes: {
            auto& bytes = out.*std::get<uint8_t(S::*)[16]>(f.member);
            if (f.guard && !(out.*f.guard))
                std::memset(bytes, 0, sizeof bytes);
            else
                std::memcpy(bytes, at, sizeof bytes);
            break;
        }
        case Kind::Text:
        case Kind::Counted:
            out.*std::get<std::string S::*>(f.member) =
                std::string(at, Get<uint32_t>(payload + f.lengthAt));
            break;
        case Kind::Optional: {
            const int64_t value =
                !Get<uint8_t>(at) ? -1
                : f.width == 1
                    ? (Get<uint8_t>(payload + f.valueAt) ? 1 : 0)
                    : static_cast<int64_t>(GetWidth(payload + f.valueAt, f.width));
            std::visit(
                [&](auto member) {
                    using T = std::remove_cvref_t<decltype(out.*member)>;
                    if constexpr (std::is_same_v<T, int64_t> ||
                                  std::is_same_v<T, int32_t>)
                        out.*member = static_cast<T>(value);
                },
                f.member);
            break;
        }
        case Kind::Records: {
            auto& records = out.*std::get<std::vector<ProtectedRecord> S::*>(f.member);
            const uint32_t count = Get<uint32_t>(payload + f.lengthAt);
            records.clear();
            records.reserve(count);
            for (uint32_t i = 0; i < count; ++i) {
                ProtectedRecord record;
                Read(RecordLayout(), at + i * RecordLayout().fixed, on, record);
                records.push_back(std::move(record));
            }
            break;
        }
    }
}

// The outcome of the checks, before it is turned into a line.
enum class Verdict : uint8_t { Ok, Short, BadField, Mismatch, BadValue, BadRecord };
struct Measure {
    Verdict verdict = Verdict::Ok;
    uint64_t counted = 0;   // the counted part's length field (or record bytes)
    uint64_t expected = 0;  // the fixed part plus the counted part
    uint64_t value = 0;     // BadValue: the value; BadRecord: the record's index
};

// Checks a payload against a layout without storing anything. A record is
// checked against the record layout's bounds.
template <class S>
Measure Check(const Layout<S>& layout, const char* payload, uint32_t length) {
    using namespace Detail;
    Measure m;
    const bool fits =
        layout.size == Size::Exact ? length == layout.fixed : length >= layout.fixed;
    if (!fits) {
        m.verdict = Verdict::Short;
        return m;
    }
    for (const Field<S>& f : layout.fields) {
        if (f.kind == Kind::Text && Get<uint32_t>(payload + f.lengthAt) > f.width) {
            m.verdict = Verdict::BadField;
            return m;
        }
        if (f.kind == Kind::Counted) m.counted += Get<uint32_t>(payload + f.lengthAt);
        if (f.kind == Kind::Records)
            m.counted += static_cast<uint64_t>(Get<uint32_t>(payload + f.lengthAt)) *
                         RecordLayout().fixed;
    }
    if (m.counted > layout.maxCountedBytes) {
        m.verdict = Verdict::BadField;
        return m;
    }
    m.expected = layout.fixed + m.counted;
    if (layout.size == Size::Counted && length != m.expected) {
        m.verdict = Verdict::Mismatch;
        return m;
    }
    for (const Field<S>& f : layout.fields) {
        if (f.kind == Kind::Number && f.max != UINT64_MAX) {
            uint32_t width = 0;
            std::visit([&](auto member) { width = sizeof(std::declval<S>().*member); },
                       f.member);
            const uint64_t value = GetWidth(payload + f.offset, width);
            if (value > f.max) {
                m.verdict = Verdict::BadValue;
                m.value = value;
                return m;
            }
        }
    }
    for (const Field<S>& f : layout.fields) {
        if (f.kind != Kind::Records) continue;
        const uint32_t count = Get<uint32_t>(payload + f.lengthAt);
        for (uint32_t i = 0; i < count; ++i) {
            const char* record = payload + f.offset + i * RecordLayout().fixed;
            if (Check(RecordLayout(), record, RecordLayout().fixed).verdict !=
                Verdict::Ok) {
                m.verdict = Verdict::BadRecord;
                m.value = i;
                return m;
            }
        }
    }
    return m;
}

}  // namespace Brix::Cluster::Wire

#pragma once
// The pieces of the change records' text form: tokens separated by one
// blank, decimal numbers, booleans 0 and 1, strings as their byte length,
// one blank and the bytes; an optional value is its is-set flag and, when
// set, the value; a three-state value adds a null flag between the two.
//
// The writer puts the blank before every token but a string that opens the
// text (callers that glue two tokens say so). The reader skips white space
// before numbers, takes flags and booleans only as 0 or 1, and reads strings
// of at most 2048 bytes; once a read fails every later read fails too.

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <type_traits>

#include "brix/public/Change.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

namespace Quillet::Service {
class Logger;
}

namespace Brix::Inventory {

// The inventory's logger "Invt".
Quillet::Service::Logger* InvtLogger();

// A new record filled from text; false when the text does not parse.
template <class Record>
bool CreateFrom(const std::string& text, Quillet::Ref<Record>& out) {
    out = new Record;
    return out->Deserialize(text);
}

class ChangeTextWriter {
  public:
    explicit ChangeTextWriter(std::string& out) : _out(out) { _out.clear(); }

    // A string with no blank before it.
    void Glued(const std::string& text);
    void String(const std::string& text) {
        Blank();
        Glued(text);
    }
    template <class T>
    void Number(T value) {
        if constexpr (std::is_enum_v<T>) {
            Number(static_cast<std::underlying_type_t<T>>(value));
        } else {
            Blank();
            if constexpr (std::is_same_v<T, bool>)
                _out += value ? '1' : '0';
            else if constexpr (std::is_signed_v<T>)
                _out += std::to_string(static_cast<int64_t>(value));
            else
                _out += std::to_string(static_cast<uint64_t>(value));
        }
    }
    template <class T>
    void Opt(const Quillet::Optional<T>& value) {
        Number(value.IsSet());
        if (value.IsSet()) Value(value.GetValue());
    }
    template <class T>
    void Tri(const Brix::Notifications::TriState<T>& value) {
        Number(value.IsSet());
        if (!value.IsSet()) return;
        Number(value.IsNull());
        if (!value.IsNull()) Value(value.GetValue());
    }

  private:
    void Blank() {
        if (!_out.empty()) _out += ' ';
    }
    void Value(const std::string& text) { String(text); }
    template <class T>
    void Value(T value) {
        Number(value);
    }

    std::string& _out;
};

class ChangeTextReader {
  public:
    // Reads text in place; text must outlive the reader.
    explicit ChangeTextReader(const std::string& text) : _view(text), _in(&_view) {}
    explicit ChangeTextReader(std::string&&) = delete;

    bool String(std::string& out);
    template <class T>
    bool Number(T& out) {
        if constexpr (std::is_same_v<T, bool>) {
            int32_t flag = -1;
            if (!(_in >> flag) || (flag != 0 && flag != 1)) return Fail();
            out = flag == 1;
        } else if constexpr (std::is_enum_v<T>) {
            int32_t value = 0;
            if (!(_in >> value)) return false;
            out = static_cast<T>(value);
        } else {
            if (!(_in >> out)) return false;
        }
        return true;
    }
    template <class T>
    bool Opt(Quillet::Optional<T>& out) {
        bool set = false;
        if (!Number(set)) return false;
        if (!set) return true;
        T value{};
        if (!Value(value)) return false;
        out = std::move(value);
        return true;
    }
    template <class T>
    bool Tri(Brix::Notifications::TriState<T>& out) {
        bool set = false, null = false;
        if (!Number(set)) return false;
        if (!set) return true;
        if (!Number(null)) return false;
        if (null) {
            out.SetNull();
            return true;
        }
        T value{};
        if (!Value(value)) return false;
        out.Set(value);
        return true;
    }
    // A count of entries: negative counts fail.
    bool Count(int32_t& out) { return Number(out) && (out >= 0 || Fail()); }
    bool Failed() const { return _in.fail() || _in.bad(); }
    // Nothing but white space is left.
    bool AtEnd();

  private:
    bool Fail() {
        _in.setstate(std::ios::failbit);
        return false;
    }
    bool Value(std::string& out) { return String(out); }
    template <class T>
    bool Value(T& out) {
        return Number(out);
    }

    // The record's text as the stream's get area: a master parses every
    // slave record it receives, and a string stream would copy each first.
    class TextView : public std::streambuf {
      public:
        explicit TextView(const std::string& text) {
            char* begin = const_cast<char*>(text.data());  // never written
            setg(begin, begin, begin + text.size());
        }
    };

    TextView _view;
    std::istream _in;
};

}  // namespace Brix::Inventory

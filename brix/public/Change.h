#pragma once
// The base of the change records that a slave sends to its master as agent
// messages, and the three-state value their fields use.
//
// A record's text form is its message payload; Deserialize fills a record
// from such a text and answers false (after one error line on "Invt") when
// it does not parse, never throwing. A record class overrides the operations
// its users call; the others end the process, because calling one is a
// programming error that no input can cause.

#include <cstdint>
#include <string>

#include "quillet/system/Object.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

class MsgConnection;

namespace Brix::Notifications {

class Change : public Quillet::ObjectImpl {
  public:
    virtual void Serialize(std::string& out) const;
    virtual bool Deserialize(const std::string& text);
    virtual uint32_t GetMsgType() const;
    virtual std::string Describe() const;
    // Merges the change into the inventory it is applied to.
    virtual bool Apply();

    // Sends the change to the master over its connection (null: the one the
    // cluster manager provides, none unless this agent is a slave). A failed
    // send is logged and the change dropped.
    void SendToMaster(MsgConnection* master = nullptr) const;
};

// Not set (no news), set to null (known to have no value), or set to a value.
template <class T>
class TriState {
  public:
    TriState() = default;

    bool IsSet() const { return _isSet; }
    bool IsNull() const { return _isSet && !_value.IsSet(); }
    void SetNull() {
        _isSet = true;
        _value.Unset();
    }
    void Set(const T& value) {
        _isSet = true;
        _value = value;
    }
    void Unset() {
        _isSet = false;
        _value.Unset();
    }
    // Quillet::NotInitializedException when not set or null.
    const T& GetValue() const;
    // Quillet::NotInitializedException when not set.
    Quillet::Optional<T> ToOptional() const;
    // Whether the set value (null included) equals the optional; throws when
    // not set.
    bool Equals(const Quillet::Optional<T>& other) const;

    friend bool operator==(const TriState& a, const TriState& b) {
        return a._isSet == b._isSet && a._value == b._value;
    }

  private:
    bool _isSet = false;
    Quillet::Optional<T> _value;
};

namespace Detail {
[[noreturn]] void ThrowTriState(const char* what);
}

template <class T>
const T& TriState<T>::GetValue() const {
    if (!_isSet) Detail::ThrowTriState("GetValue: TriState value not set");
    if (!_value.IsSet()) Detail::ThrowTriState("TriState value is NULL");
    return _value.GetValue();
}

template <class T>
Quillet::Optional<T> TriState<T>::ToOptional() const {
    if (!_isSet) Detail::ThrowTriState("TriStateToOptional: TriState value not set");
    return _value;
}

template <class T>
bool TriState<T>::Equals(const Quillet::Optional<T>& other) const {
    if (!_isSet) Detail::ThrowTriState("TriState value not set");
    return _value == other;
}

}  // namespace Brix::Notifications

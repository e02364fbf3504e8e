#pragma once

#include <utility>

namespace Quillet {

// A value that may be absent. Two unset values are equal; set values compare
// with T's own equality (so a NaN is never equal to anything).
template <class T>
class Optional {
public:
    Optional() = default;
    Optional(const T& v) : _value(v), _isSet(true) {}
    Optional(T&& v) : _value(std::move(v)), _isSet(true) {}

    Optional& operator=(const T& v) {
        _value = v;
        _isSet = true;
        return *this;
    }
    Optional& operator=(T&& v) {
        _value = std::move(v);
        _isSet = true;
        return *this;
    }

    bool IsSet() const { return _isSet; }
    explicit operator bool() const { return _isSet; }
    const T& GetValue() const { return _value; }
    T& GetValue() { return _value; }
    const T& operator*() const { return _value; }
    T& operator*() { return _value; }
    const T* operator->() const { return &_value; }
    T* operator->() { return &_value; }
    const T& GetValueOr(const T& other) const { return _isSet ? _value : other; }

    void Unset() {
        _value = T();
        _isSet = false;
    }
    void Swap(Optional& other) {
        using std::swap;
        swap(_value, other._value);
        swap(_isSet, other._isSet);
    }

    friend bool operator==(const Optional& a, const Optional& b) {
        if (a._isSet != b._isSet) return false;
        return !a._isSet || a._value == b._value;
    }

private:
    T _value{};
    bool _isSet = false;
};

}  // namespace Quillet

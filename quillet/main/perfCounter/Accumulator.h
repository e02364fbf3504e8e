#pragma once
// Lightweight accumulators and the metadata naming each value they report.
// Accumulators have no lock: one thread at a time uses one, or the published
// accumulator (PublishedAccumulator.h) serialises access.

#include <cstdint>
#include <string>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::PerfCounter {

// The name of one published value and whether it adds up across merges.
class Metadata : public ObjectImpl {
public:
    enum Kind : uint32_t {
        KindCounter = 0,  // "total", "numSamples"
        KindGauge = 1,    // "min", "max", "mean"
    };
    struct OptionalValue {
        bool isSet = false;
        int64_t value = -1;
    };

    Metadata(const std::string& name, uint32_t kind) : _name(name), _kind(kind) {}

    const std::string& GetName() const { return _name; }
    uint32_t GetKind() const { return _kind; }
    // Two optional values handed to query users unchanged; the accumulators
    // leave both unset.
    const OptionalValue& GetOptional(int index) const { return _optional[index & 1]; }

    // The standard form, " _name=" and the name.
    std::string ToString() const override;

private:
    std::string _name;
    uint32_t _kind;
    OptionalValue _optional[2];
};

struct ValueEntry {
    Ref<Metadata> metadata;
    bool valid = true;
    int64_t value = 0;
};
using ValueList = std::vector<ValueEntry>;

class LwAccumulator : public ObjectImpl {
public:
    virtual const std::string& GetName() const { return _name; }
    virtual void SetName(const std::string& name);
    virtual void AssignName(const std::string& name) { SetName(name); }
    virtual void Add(int64_t value) = 0;
    // Replaces out with one entry per value, named after the accumulator.
    virtual void GetValues(ValueList& out) = 0;
    // other must be of the same class (TypeMismatchException otherwise).
    virtual void Merge(LwAccumulator* other) = 0;

protected:
    std::string _name;
};

// A sum: name/total.
class LwCounter : public LwAccumulator {
public:
    void SetName(const std::string& name) override;
    void Add(int64_t value) override { _value += value; }
    void GetValues(ValueList& out) override;
    void Merge(LwAccumulator* other) override;

    int64_t GetValue() const { return _value; }

private:
    int64_t _value = 0;
    Ref<Metadata> _total;  // made once per name
};

// Samples: name/total, numSamples, min, max and mean (integer division).
class LwMeterAccumulator : public LwAccumulator {
public:
    void SetName(const std::string& name) override;
    void Add(int64_t sample) override;
    void GetValues(ValueList& out) override;
    void Merge(LwAccumulator* other) override;

    int64_t GetTotal() const { return _total; }
    int64_t GetNumSamples() const { return _numSamples; }
    int64_t GetMin() const { return _min; }
    int64_t GetMax() const { return _max; }
    int64_t GetMean() const { return _mean; }

private:
    void MakeMetadata();

    int64_t _total = 0;
    int64_t _numSamples = 0;
    int64_t _min = 0;
    int64_t _max = 0;
    int64_t _mean = 0;
    std::vector<Ref<Metadata>> _metadata;  // made once per name
};

class FactoryBase {
public:
    virtual void Create(Ref<LwAccumulator>& out) = 0;

protected:
    ~FactoryBase() = default;
};

// Creates unnamed accumulators of one class; one instance per class.
template <class T>
class Factory final : public FactoryBase {
public:
    static Factory& GetInstance() {
        static Factory instance;
        return instance;
    }
    void Create(Ref<LwAccumulator>& out) override { out = new T(); }

private:
    Factory() = default;
};

inline FactoryBase& CounterFactory() { return Factory<LwCounter>::GetInstance(); }
inline FactoryBase& MeterFactory() { return Factory<LwMeterAccumulator>::GetInstance(); }

}  // namespace Quillet::PerfCounter

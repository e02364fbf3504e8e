/*
 * Collects counter and meter values and reports them as lists of named entries. The metadata that
 * carries the names is built on the first GetValues and reused until SetName discards it, so later
 * calls copy references instead of building strings. Merge folds another accumulator of the same
 * class into this one and leaves the other unchanged.
 */
#include "quillet/main/perfCounter/Accumulator.h"

#include "quillet/system/Exception.h"

namespace Quillet::PerfCounter {

namespace {

struct ValueName {
    const char* suffix;
    uint32_t kind;
};

// The order is fixed: LwMeterAccumulator::GetValues pairs these with its values by index, and
// LwCounter uses entry 0 for its total.
constexpr ValueName kMeterValues[] = {
    {"total", Metadata::KindCounter}, {"numSamples", Metadata::KindCounter},
    {"min", Metadata::KindGauge},     {"max", Metadata::KindGauge},
    {"mean", Metadata::KindGauge},
};

Ref<Metadata> MakeValueMetadata(const std::string& name, const ValueName& value) {
    return Ref<Metadata>(new Metadata(name + "/" + value.suffix, value.kind));
}

}  // namespace

std::string Metadata::ToString() const { return ObjectImpl::ToString() + " _name=" + _name; }

void LwAccumulator::SetName(const std::string& name) { _name = name; }

// ---- LwCounter ----

void LwCounter::SetName(const std::string& name) {
    LwAccumulator::SetName(name);
    _total = nullptr;
}

void LwCounter::GetValues(ValueList& out) {
    if (!_total) _total = MakeValueMetadata(_name, kMeterValues[0]);
    out.clear();
    out.push_back(ValueEntry{_total, true, _value});
}

void LwCounter::Merge(LwAccumulator* other) {
    _value += CheckedCast<LwCounter>(other)->_value;
}

// ---- LwMeterAccumulator ----

void LwMeterAccumulator::SetName(const std::string& name) {
    LwAccumulator::SetName(name);
    _metadata.clear();
}

void LwMeterAccumulator::Add(int64_t sample) {
    _total += sample;
    _numSamples += 1;
    if (_numSamples == 1) {
        // The first sample replaces the initial zeros, which would otherwise count as a minimum or
        // maximum.
        _min = _max = _mean = sample;
        return;
    }
    if (sample > _max) _max = sample;
    if (sample < _min) _min = sample;
    _mean = _total / _numSamples;
}

void LwMeterAccumulator::Merge(LwAccumulator* accumulator) {
    const LwMeterAccumulator* other = CheckedCast<LwMeterAccumulator>(accumulator);
    _total += other->_total;
    // A meter without samples carries no extremes: its zeros must not
    // replace ours.
    if (other->_numSamples == 0 && _numSamples != 0) return;
    // An empty meter takes the other's extremes unconditionally. This must happen before
    // _numSamples is updated, since the test relies on the old count.
    if (_numSamples == 0 || other->_min < _min) _min = other->_min;
    if (_numSamples == 0 || other->_max > _max) _max = other->_max;
    _numSamples += other->_numSamples;
    // Two empty meters reach this point with a count of 0, so the check prevents a division by
    // zero. Merging samples 1 and 2 with 4 gives 7 / 3, a mean of 2.
    if (_numSamples > 0) _mean = _total / _numSamples;
}

void LwMeterAccumulator::MakeMetadata() {
    _metadata.clear();
    for (const ValueName& value : kMeterValues) {
        _metadata.push_back(MakeValueMetadata(_name, value));
    }
}

void LwMeterAccumulator::GetValues(ValueList& out) {
    if (_metadata.empty()) MakeMetadata();
    const int64_t values[] = {_total, _numSamples, _min, _max, _mean};
    out.clear();
    for (size_t i = 0; i < 5; ++i) out.push_back(ValueEntry{_metadata[i], true, values[i]});
}

}  // namespace Quillet::PerfCounter

#pragma once

// One time series of a dive profile: raw integer samples taken every
// `sampleRate` seconds, turned into values by a conversion factor (a depth
// series in feet with factor 0.3048 reads in metres).
//
// The series holds a single pointer to its storage. When that could not be
// allocated the series stays empty for ever: size 0, values 0.0, inactive,
// and appends and changes are dropped. Nothing here throws.

#include <memory>

namespace Vaskel {

struct DiveParameterImp;

class DiveParameter {
public:
    explicit DiveParameter(double factor) noexcept;
    DiveParameter(const DiveParameter& other) noexcept;
    DiveParameter& operator=(const DiveParameter& other) noexcept;
    ~DiveParameter();

    void setConversionFactor(double factor) noexcept;
    // Seconds between samples; 0 counts as 1.
    void setSampleRate(unsigned rate) noexcept;
    // Marks the series as recorded.
    void setActive() noexcept;
    bool isActive() const noexcept;

    void push_back(int sample) noexcept;
    void clear() noexcept;
    unsigned size() const noexcept;
    // Sample i times the factor; 0.0 when i is not below the size.
    double at(unsigned i) const noexcept;
    // The value `seconds` after the first sample, interpolated linearly
    // between the samples around it; the last sample's value past the end,
    // 0.0 for an empty series.
    double atTime(unsigned seconds) const noexcept;

private:
    std::unique_ptr<DiveParameterImp> m_imp;
};

} // namespace Vaskel

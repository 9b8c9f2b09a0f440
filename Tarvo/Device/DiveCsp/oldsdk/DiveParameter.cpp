/*
 * Implements the sample series behind one owned pointer to DiveParameterImp, which holds the raw
 * samples, the conversion factor, the active flag and the sample rate. Construction and copying
 * allocate without throwing. A failed allocation leaves a null pointer, which every method checks,
 * so such a series reads as empty. Values leave the series only as sample times factor, through
 * `at`, and atTime builds its interpolation on `at`.
 */
#include "Tarvo/Device/DiveCsp/oldsdk/DiveParameter.h"

#include <cstdint>
#include <new>
#include <vector>

namespace Vaskel {

struct DiveParameterImp {
    std::vector<int32_t> samples;
    double conversionFactor = 1.0;
    bool active = false;
    uint32_t sampleRate = 1;
};

namespace {

// Deep copy of another series' storage. It is null when the source has no storage, or when
// allocating or copying the vector throws; the target series is then empty.
DiveParameterImp* copyOf(const DiveParameterImp* other) noexcept
{
    if (!other)
        return nullptr;
    try {
        return new DiveParameterImp(*other);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

DiveParameter::DiveParameter(double factor) noexcept
    : m_imp(new (std::nothrow) DiveParameterImp)
{
    if (m_imp)
        m_imp->conversionFactor = factor;
}

DiveParameter::DiveParameter(const DiveParameter& other) noexcept
    : m_imp(copyOf(other.m_imp.get()))
{
}

DiveParameter& DiveParameter::operator=(const DiveParameter& other) noexcept
{
    // Self-assignment keeps the current storage. Otherwise a failed copy replaces the storage with
    // none, and the series becomes empty.
    if (this != &other)
        m_imp.reset(copyOf(other.m_imp.get()));
    return *this;
}

DiveParameter::~DiveParameter() = default;

void DiveParameter::setConversionFactor(double factor) noexcept
{
    if (m_imp)
        m_imp->conversionFactor = factor;
}

void DiveParameter::setSampleRate(unsigned rate) noexcept
{
    if (m_imp)
        m_imp->sampleRate = rate;
}

void DiveParameter::setActive() noexcept
{
    if (m_imp)
        m_imp->active = true;
}

bool DiveParameter::isActive() const noexcept
{
    return m_imp && m_imp->active;
}

void DiveParameter::push_back(int sample) noexcept
{
    if (!m_imp)
        return;
    try {
        m_imp->samples.push_back(sample);
    } catch (...) {
        // A sample that cannot be stored is dropped; the series keeps what
        // it has.
    }
}

void DiveParameter::clear() noexcept
{
    if (m_imp)
        m_imp->samples.clear();
}

unsigned DiveParameter::size() const noexcept
{
    return m_imp ? static_cast<unsigned>(m_imp->samples.size()) : 0;
}

double DiveParameter::at(unsigned i) const noexcept
{
    if (!m_imp || i >= m_imp->samples.size())
        return 0.0;
    return m_imp->samples[i] * m_imp->conversionFactor;
}

double DiveParameter::atTime(unsigned seconds) const noexcept
{
    if (!m_imp || m_imp->samples.empty())
        return 0.0;
    // A rate of 0 counts as 1, so the division and remainder below never divide by zero.
    const unsigned rate = m_imp->sampleRate ? m_imp->sampleRate : 1;
    const std::size_t count = m_imp->samples.size();
    // The index of the sample at or before `seconds`, clamped to the last sample. Example: rate 10
    // and seconds 25 give i 2 and remainder 5, so the result is the mean of samples 2 and 3.
    std::size_t i = seconds / rate;
    if (i >= count)
        i = count - 1;
    const double x = at(static_cast<unsigned>(i));
    const unsigned remainder = seconds % rate;
    if (remainder == 0 || i == count - 1)
        return x;
    const double y = at(static_cast<unsigned>(i + 1));
    return (x * (rate - remainder) + y * remainder) / rate;
}

} // namespace Vaskel

#pragma once

// Records of the older dive SDK: one dive profile as the RUZ model reads it
// (its header, three sample series and five event lists), and the calendar
// time that the profile and the handle's records share.
//
// The lists hold a single pointer to their storage. A list whose storage
// could not be allocated stays empty for ever: size 0, `at` none, appends
// dropped. Nothing here throws.

#include "Tarvo/Device/DiveCsp/oldsdk/DiveParameter.h"

#include <cstdint>
#include <memory>

namespace Vaskel {

struct DiveTime {
    int32_t year = 0;
    int32_t month = 0; // 1 to 12
    int32_t day = 0;   // 1 to 31
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
};

template <typename Record>
struct RecordListImp;

// A growable list of records behind one pointer.
template <typename Record>
class RecordList {
public:
    RecordList() noexcept;
    RecordList(const RecordList& other) noexcept;
    RecordList& operator=(const RecordList& other) noexcept;
    ~RecordList();

    unsigned size() const noexcept;
    // Record i, or none when i is not below the size.
    const Record* at(unsigned i) const noexcept;
    // Appends a copy; dropped when the list has no storage or the copy
    // cannot be stored.
    void push_back(const Record& record) noexcept;

private:
    std::unique_ptr<RecordListImp<Record>> m_imp;
};

class DiveProfile {
public:
    // The 8 open-circuit gases, then the 3 diluents.
    static constexpr unsigned kOpenCircuitGasCount = 8;
    static constexpr unsigned kDiluentCount = 3;
    static constexpr unsigned kMixtureCount = kOpenCircuitGasCount + kDiluentCount;

    struct Mixture {
        int32_t state = 0;
        int32_t oxygen = 21; // percent
        int32_t helium = 0;  // percent
        int32_t po2 = 14;    // PO2 limit, tenths of a bar
        int32_t extra = 0;   // a 16-bit device value
    };

    struct MixtureSet {
        Mixture mixtures[kMixtureCount];
    };

    // The summary of one dive profile. Every header is a copy of one
    // process-wide template, made once at start.
    struct ProfileHeader {
        ProfileHeader();

        int32_t totalTime = 0; // seconds: depth samples × sample interval
        int32_t maxDepth = 0;  // centimetres, rounded
        uint32_t duration = 0; // seconds below the surface
        int32_t year = 0;
        int32_t month = 0;
        int32_t day = 0;
        int32_t hour = 0;
        int32_t minute = 0;
        int32_t second = 0;
        int32_t sampleInterval = 0; // seconds between depth samples
        int32_t diveMode = 0;
        uint32_t numberInSeries = 0;
        int64_t surfaceTime = 0; // seconds before the dive
        uint32_t adjustment = 0;
        uint32_t altitude = 0; // setting 0 to 2
        MixtureSet mixtures;
        int32_t startPressure = 0; // bar
        int32_t oxygenAtStart = 0; // percent
        int32_t profileSetting = 0;
        int32_t tempAtStart = 0;    // °C
        int32_t tempAtMaxDepth = 0; // °C
        int32_t tempAtEnd = 0;      // °C
        int32_t endPressure = 0;    // bar
        int32_t maxOlf = 0;

        // The process-wide template.
        static const ProfileHeader& equalizerTemplate();

    private:
        struct TemplateTag {};
        explicit ProfileHeader(TemplateTag);
    };

    struct StateRecord {
        uint32_t state = 0;
        uint32_t time = 0; // seconds from the start of the dive
    };

    struct GasRecord {
        int32_t oxygen = 0; // percent of the gas switched to
        int32_t time = 0;   // seconds from the start of the dive
        int32_t reserved1 = 0;
        int32_t reserved2 = 0;
        int32_t reserved3 = 0;
    };

    struct AlarmRecord {
        int32_t id = 0;   // event code
        int32_t time = 0; // seconds from the start of the dive
    };

    struct BookMarkRecord {
        int32_t number = 0; // 1 for the first bookmark of the profile
        double value = 0.0;
        int32_t time = 0; // seconds from the start of the dive
    };

    struct DeviceData {
        uint32_t id = 0;
        uint32_t value = 0;
    };

    using StateRecordList = RecordList<StateRecord>;
    using GasRecordList = RecordList<GasRecord>;
    using AlarmRecordList = RecordList<AlarmRecord>;
    using BookMarkList = RecordList<BookMarkRecord>;
    using DeviceDataList = RecordList<DeviceData>;

    // The conversion factors of the three series.
    DiveProfile(double factor1, double factor2, double factor3) noexcept;

    ProfileHeader header;
    DiveParameter parameter1;
    DiveParameter parameter2;
    DiveParameter parameter3;
    StateRecordList stateRecords;
    GasRecordList gasRecords;
    AlarmRecordList alarmRecords;
    BookMarkList bookMarks;
    DeviceDataList deviceData;
};

using StateRecordListImp = RecordListImp<DiveProfile::StateRecord>;
using AlarmRecordListImp = RecordListImp<DiveProfile::AlarmRecord>;
using BookMarkListImp = RecordListImp<DiveProfile::BookMarkRecord>;

} // namespace Vaskel

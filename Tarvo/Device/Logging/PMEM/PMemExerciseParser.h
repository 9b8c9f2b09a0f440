#pragma once

// Reader of one exercise log: the record stream of one PMEM slice, handed
// over record by record, becomes the log tree ("header", "Samples", "IBI" or
// "R-R.Data", "Apps"). Records: 0 descriptors, 1 header, 2 periodic, 3
// episodic; the log definition says what each periodic and episodic kind is.
// Bad records are logged and skipped; only data-tree errors of a faulty
// definition leave processDataBuffer as exceptions.
//
// One parser serves one log and one thread: construct, feed every record in
// stream order, finalize once, take the tree.

#include "Tarvo/Device/Logging/PMEM/PMemParser.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Logging {

class PMemExerciseParser : public PMemParser {
public:
    enum EpisodicDataId : uint8_t {
        EPISODIC_GPS_TEST = 1,
        EPISODIC_RAW_GPS = 2,
        EPISODIC_ACC = 3,
        EPISODIC_LOG_PAUSE = 4,
        EPISODIC_LOG_RESTART = 5,
        EPISODIC_IBI = 6,
        EPISODIC_TTFF = 7,
        EPISODIC_DISTANCE_SOURCE = 8,
        EPISODIC_LAP = 9,
        EPISODIC_GPS_USER = 10,
        EPISODIC_GPS_TEST_DATA = 11,
        EPISODIC_GPS_TIME_REFERENCE = 12,
        EPISODIC_ALTITUDE_SOURCE = 13,
        EPISODIC_GPS_DEBUG = 14,
        EPISODIC_GPS_BASE = 15,
        EPISODIC_GPS_SMALL = 16,
        EPISODIC_GPS_TINY = 17,
        EPISODIC_UNUSED_18 = 18,
        EPISODIC_RULE = 19,
        EPISODIC_SWIM_TURN = 20,
        EPISODIC_SWIM_STROKE = 21,
        EPISODIC_NONE_22 = 22,
        EPISODIC_NONE_23 = 23,
        EPISODIC_ACTIVITY_CHANGE = 24,
        EPISODIC_APP_DATA = 25,
        EPISODIC_CADENCE_SOURCE = 26,
        EPISODIC_GPSBASE_2 = 27,
        EPISODIC_FW_VERSION = 28,
        EPISODIC_SWIM_STROKE_2 = 29,
        EPISODIC_INTERVAL_MARK = 30,
        EPISODIC_PERFORMANCE_MARK = 31,
        EPISODIC_SHOT_MARK = 32,
        EPISODIC_CATCH_MARK = 33,
        EPISODIC_LAST = 33,
    };

    // Swimming events stored by storeSwimmingData.
    enum SwimmingTurnType { SWIM_TURN = 0, SWIM_STYLE_CHANGE = 1 };

    enum RecordKind : uint8_t {
        RECORD_DESCRIPTORS = 0,
        RECORD_HEADER = 1,
        RECORD_PERIODIC = 2,
        RECORD_EPISODIC = 3,
    };

    // An app that the log's rule records announce.
    struct AppData {
        uint8_t appNumber = 0; // 1-based, given by storeAppData
        uint32_t appId = 0;    // the rule id
        std::string name;
        std::string prefix;
        std::string postfix;
        bool displayed = false;
        bool logged = false;
        bool running = false;
        // Output format code, also the scaler of the app's rule outputs: 1
        // integer, 10 and 100 tenths and hundredths, 254 and 255 time.
        uint8_t format = 0;
    };

    // App numbers are 8-bit.
    static constexpr std::size_t kMaxApps = 255;
    // Rule output slots 1 to 5.
    static constexpr std::size_t kRuleOutputSlots = 5;
    // The device's periodic time counter wraps at 2^17 seconds.
    static constexpr double kPeriodicTimeWrap = 131072.0;

    // Writes into `out`, or, with `wrapInDeviceLog`, into an empty
    // "zml.DeviceLog" put into `out` (replacing one).
    PMemExerciseParser(const Tree& logDefinition, Tree& out, bool wrapInDeviceLog, const std::string& tag);
    // Writes into a tree of its own.
    PMemExerciseParser(const Tree& logDefinition, const std::string& tag);
    ~PMemExerciseParser() override;

    void processDataBuffer(const uint8_t* data, uint32_t length) override;
    bool finalize() override;
    // The tree as it stands, with every altitude offset owed so far applied.
    const Tree& getLog() const override;

    // Reads every exercise of the log area at `ratAddress` of a memory image
    // (`buffer` of `bufferLength` bytes standing for `memorySize` bytes of
    // device memory) and appends one "log" per slice to `out`, oldest first.
    // Throws Tarvo::DeviceException "Invalid PMem dump. checksum failed" for
    // an unusable area or table. A log that does not read is left out and
    // counted in `*leftOut` when given. With `records`, each log's record
    // stream as walkPMemDump gives it. Returns true.
    static bool parseDump(Tree& out, const uint8_t* buffer, std::size_t bufferLength, uint32_t ratAddress,
                          uint32_t memorySize, uint32_t areaSize, const Tree& logDefinition,
                          const std::string& tag, uint32_t* leftOut = nullptr,
                          std::vector<std::string>* records = nullptr);
    // Reads one exercise's record stream (a stored binary log) into `out`
    // (see the constructor for `wrapInDeviceLog`) and records
    // "zml.DeviceLog.parsingResume". False when the buffer ends inside a
    // record.
    static bool parseSlice(Tree& out, const uint8_t* buffer, uint32_t size, const Tree& logDefinition,
                           const std::string& tag, bool wrapInDeviceLog);

    // A copy of "header" (or "Header"), empty before the header record.
    Tree getHeaderBlock() const;
    bool hasHeader() const { return m_headerSeen; }
    uint32_t getLogItemCount() const { return m_logItemCount; }

    // The first child of `definitions` whose "id" (or "name") matches, or
    // none. A child without a numeric "id" raises the data tree's error.
    static boost::optional<const Tree&> getSampleDescriptor(const Tree& definitions, uint32_t id);
    static boost::optional<const Tree&> getSampleDescriptor(const Tree& definitions, const std::string& name);
    boost::optional<const Tree&> getPeriodicSampleDescriptor(uint32_t id) const;
    boost::optional<const Tree&> getPeriodicSampleDescriptor(const std::string& name) const;
    boost::optional<const Tree&> getEpisodicSampleDescriptor(uint32_t id) const;
    boost::optional<const Tree&> getEpisodicSampleDescriptor(const std::string& name) const;

    // Enters an app under its rule id and returns its number; 0 (with an
    // ERROR line) when the rule id is stored already or the table is full,
    // and the refused app is freed.
    uint8_t storeAppData(std::unique_ptr<AppData> app);
    const AppData* getAppDataById(uint32_t ruleId) const;

    // Adds "Location.Latitude" and "Location.Longitude" to `out` from the 8
    // location bytes of a shot or catch mark as the episodic sample
    // `definition` describes them; logs and writes nothing when it cannot.
    // Data-tree errors of the definition (a missing "type") are thrown.
    void parseEpisodicLocation(const Tree& definition, const uint8_t* data, Tree& out) const;

    // An event sample for the record time `time` (milliseconds after the
    // last periodic sample): "Time" and, with a location time base, "UTC".
    Tree makeSample(uint32_t time) const;

    // Header steps, public for their table tests.
    void convertHeaderStringsToUnicode(Tree& header) const;
    void checkHeaderLimits(Tree& header) const;
    void checkHeaderMinMaxValues(Tree& header) const;
    void normalizeHeaderPoolLength(Tree& header) const;

    // Runs the lap filter over the log tree.
    void filterLog();

    // Puts a header extreme into the sample at its time, or adds a "minmax"
    // sample there.
    static void injectMinMaxToSamples(Tree& log, const std::string& sampleKey, const std::string& headerValuePath,
                                      const std::string& headerTimePath);

    // What finalization reads of a sample, noted once the sample is
    // complete, while its values are still in the cache: finalization then
    // reads these notes instead of walking every value of every sample
    // again (a 2-hour log has about 150,000 of them). The first "Time",
    // "UTC" and "SampleType" are the ones the name index finds.
    struct SampleNote {
        Tree* sample = nullptr;
        Tree* time = nullptr;
        Tree* utc = nullptr;
        const Tree* type = nullptr;
        bool gpsTimeOffset = false;
        bool latitude = false;
        bool events = false;
        // Its "Altitude" and "SeaLevelPressure" values: m_shiftValues from
        // here up to the next sample's first.
        uint32_t shiftBegin = 0;
    };

protected:
    void processDescriptors(const uint8_t* data, uint32_t length);
    void processHeader(const uint8_t* data, uint32_t length);
    void processPeriodic(const uint8_t* data, uint32_t length);
    void processEpisodic(const uint8_t* data, uint32_t length);

    // The sample list ("Samples", created on first use).
    Tree& samples();

    // GPS and location events.
    void processEpisodicTimeReference(const uint8_t* data, uint32_t length);
    void processEpisodicRawGpsData(uint32_t time, const uint8_t* data, uint32_t length);
    void processEpisodicGPS(const uint8_t* data, uint32_t length);
    void processEpisodicGPSTestData(uint32_t time, const uint8_t* data, uint32_t length);
    void processEpisodicGpsData(EpisodicDataId id, uint32_t time, const uint8_t* data, uint32_t length);
    void processEpisodicGPSDebugData();

    // Lap, rule and app events.
    void processEpisodicIBI(const uint8_t* data, uint32_t length);
    void processEpisodicLapMark(uint32_t time, const uint8_t* data, uint32_t length);
    void processEpisodicRule(uint32_t time, const uint8_t* data, uint32_t length);
    void processEpisodicAppData(uint32_t time, const uint8_t* data, uint32_t length);
    void processEpisodicAppRuleIntervalMark(uint32_t time, const uint8_t* data, uint32_t length);

    // Swimming, multisport, source and mark events.
    void processSwimmingTurn(uint32_t time, const uint8_t* data, uint32_t length);
    void storeSwimmingData(SwimmingTurnType kind, double time, const uint8_t* record);
    void deletePreviousSwimEventAtDistance(const std::string& type, const std::string& prevStyle, double distance);
    void processSwimmingStroke(uint32_t time, const uint8_t* data, uint32_t length);
    void processSwimmingStroke2(uint32_t time, const uint8_t* data, uint32_t length);
    void processMultiSportActChange(uint32_t time, const uint8_t* data, uint32_t length);
    std::string getDistanceSourceStr(uint8_t id) const;
    void processEpisodicDistanceSource(uint32_t time, const uint8_t* data, uint32_t length);
    void processEpisodicAltitudeSource(uint32_t time, const uint8_t* data, uint32_t length);
    // Applies the altitude source offsets noted so far in one walk over the
    // samples; the list of offsets is empty afterwards. Const for getLog: the
    // tree is the caller's, and the offsets were owed to it already.
    void applyAltitudeShifts() const;
    void processEpisodicCadenceSource(uint32_t time, const uint8_t* data, uint32_t length);
    void addSourceEvent(uint32_t time, const char* kind, const std::string& source);
    boost::optional<const Tree&> markDescriptor(const char* function, uint32_t id, uint32_t length,
                                                 uint32_t minimum) const;
    void addMarkLocation(const char* function, const Tree& descriptor, const uint8_t* data, Tree& event);
    void processEpisodicFwVersion(const uint8_t* data, uint32_t length);
    void processEpisodicPerformanceSportMark(uint32_t time, const uint8_t* data, uint32_t length);
    void processEpisodicShotMark(uint32_t time, const uint8_t* data, uint32_t length);
    void processEpisodicCatchMark(uint32_t time, const uint8_t* data, uint32_t length);

    // Event times: the last periodic time plus the record's milliseconds.
    double eventTime(uint32_t time) const;
    // A sample at `seconds`: "Time" and, with a location time base, "UTC".
    Tree makeSampleAt(double seconds) const;
    // The "UTC" text of a log time; only with a location time base.
    std::string locationUtc(double seconds) const;
    // Appends `sample` (emptied) to the sample list.
    void appendSample(Tree& sample);
    // Appends an empty sample to the sample list and returns it: a sample
    // built there needs no tree of its own first.
    Tree& startSample();

    // Everything a descriptor's definition says, read when the first
    // periodic record after a descriptor record needs it instead of per
    // value. A lookup that throws leaves it unresolved, so every record
    // meets the same error.
    struct ResolvedDescriptor {
        bool resolved = false;
        bool found = false;
        std::string name;
        std::string typeName;
        const void* typeInfo = nullptr;
        bool hasValue = false;
        int32_t unit = 0;
        int precision = -1;
        double offset = 0;
        double scale = 1;
        boost::optional<double> ignoreIf;
        boost::optional<double> limitMin;
        boost::optional<double> limitMax;
        boost::optional<std::string> saveMax;
        std::shared_ptr<const Tree::value_type> proto; // an empty node named `name`
    };
    void resolveDescriptor(std::size_t index);
    void fillPeriodicSample(Tree& sample, const uint8_t* data, uint32_t length);
    std::vector<ResolvedDescriptor> m_resolved;

    bool m_wrapInDeviceLog;
    std::string m_tag;
    bool m_firstLength = true;
    bool m_headerSeen = false;
    uint32_t m_logItemCount = 0;
    bool m_periodicTimeCorrected = false;
    std::array<uint8_t, 14> m_gpsTimeReference{};
    bool m_gpsTimeReferenceReceived = false;
    std::vector<uint16_t> m_ibi;
    boost::posix_time::ptime m_logStartTime;
    double m_lastPeriodicTime = 0;
    boost::posix_time::ptime m_locationBaseTime;
    double m_locationBaseOffset = 0;
    bool m_locationBaseSet = false;
    std::map<uint32_t, std::unique_ptr<AppData>> m_apps;
    std::array<AppData*, kRuleOutputSlots> m_ruleOutputSlots{};
    Tree* m_samples = nullptr;

    // An altitude source's offsets, owed to every sample up to and including
    // `last` (the newest sample when the source arrived). They are applied
    // together, in one walk, when the log is complete or a record fails.
    struct AltitudeShift {
        const Tree* last;
        int32_t altitude;
        int32_t pressure;
    };
    mutable std::vector<AltitudeShift> m_altitudeShifts;

    // One note per sample of the list, in list order, while m_notesValid:
    // a sample erased from the list, or a list that held samples before
    // this reader, ends the notes, and finalization walks the tree instead.
    // A sample is noted when the next one is started, or when the notes are
    // read; every reader of the notes notes what is pending first.
    mutable std::vector<SampleNote> m_notes;
    // A value to which altitude offsets apply; `altitude` tells "Altitude"
    // from "SeaLevelPressure".
    struct ShiftValue {
        Tree* value;
        bool altitude;
    };
    mutable std::vector<ShiftValue> m_shiftValues;
    mutable bool m_notesValid = true;
    // Notes the samples at the end of the list not noted yet; false when the
    // notes are not (or no longer) usable.
    bool noteSamples() const;

    // A GPS fix in the layout of the base record.
    struct GpsFix {
        uint16_t navValid = 0;
        uint16_t navType = 0;
        uint16_t year = 0;
        uint8_t month = 0;
        uint8_t day = 0;
        uint8_t hour = 0;
        uint8_t minute = 0;
        uint16_t milliseconds = 0; // within the minute
        int32_t latitude = 0;      // 1e-7 degrees
        int32_t longitude = 0;
        int32_t altitude = 0; // centimetres
        uint16_t speed = 0;   // cm/s
        uint16_t heading = 0; // 1/100 degree
        uint32_t ehpe = 0;    // centimetres
        uint8_t satellites = 0;
        uint8_t hdop = 0; // fifths
    };
    GpsFix m_gpsBase;
    GpsFix m_gpsCurrent;
    // The last pool turn record as received, zeroed at the start.
    std::array<uint8_t, 42> m_previousTurn{};
};

// Makes the children "Max", "Min" and "Avg" of `name` consistent, logging
// each change; T is int32_t or float. `context` opens the log lines.
template <typename T>
void validateMinMax(boost::property_tree::ptree& tree, const std::string& name, const std::string& context);

// The order of samples: by "Time" (0 when absent or not a number).
struct SampleTimeOrder {
    bool operator()(const boost::property_tree::ptree::value_type& a,
                    const boost::property_tree::ptree::value_type& b) const;
};

// Text of numbers as the data tree writes them: doubles with 17 significant
// digits, floats with 8.
std::string formatDouble(double value);
std::string formatFloat(float value);

} // namespace Logging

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

    // Reads every exercise of the log area at `ratAddress` of a memory image
    // (`buffer` of `bufferLength` bytes standing for `memorySize` bytes of
    // device memory) and appends one "log" per slice to `out`, oldest first.
    // Throws Tarvo::DeviceException "Invalid PMem dump. checksum failed" for
    // an unusable area or table. Returns true.
    static bool parseDump(Tree& out, const uint8_t* buffer, std::size_t bufferLength, uint32_t ratAddress,
                          uint32_t memorySize, uint32_t areaSize, const Tree& logDefinition,
                          const std::string& tag);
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

protected:
    void processDescriptors(const uint8_t* data, uint32_t length);
    void processHeader(const uint8_t* data, uint32_t length);
    void processPeriodic(const uint8_t* data, uint32_t length);
    void processEpisodic(const uint8_t* data, uint32_t length);

    // The sample list ("Samples", created on first use).
    Tree& samples();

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

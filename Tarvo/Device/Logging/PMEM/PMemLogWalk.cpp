#include "Tarvo/Device/Logging/PMEM/PMemLogWalk.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Logging/PMEM/PMemLogger.h"

#include <exception>
#include <vector>

using boost::property_tree::ptree;

namespace Logging {

bool walkPMemDump(ptree& out, const uint8_t* buffer, std::size_t bufferLength, uint32_t ratAddress,
                  uint32_t memorySize, uint32_t areaSize, const PMemLogConsumerFactory& makeConsumer,
                  const std::string& tag, uint32_t* leftOut, std::vector<std::string>* streams)
{
    uint32_t left = 0;
    const char* tg = tag.c_str();
    PMemBufferAccessor memory(buffer, memorySize, bufferLength);
    PMemAccessorScope installed(&memory.accessor);
    const uint32_t served = memory.accessor.size;
    // An area without room for a ring, or one that runs past the memory, is
    // as unusable as a damaged table (and would make the ring arithmetic wrap).
    if (areaSize <= PMEM_RAT_SIZE || areaSize > served || ratAddress > served - areaSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: log area of %u bytes at %u does not fit a memory of %u bytes",
                   tg, "parseDump", areaSize, ratAddress, served);
        throw Tarvo::DeviceException(kInvalidPMemDump, 0);
    }

    PMemRat rat{};
    PMemLogger logger{ratAddress, ratAddress + PMEM_RAT_SIZE, areaSize - PMEM_RAT_SIZE, &rat, 0};
    if (PMemLogger_Initialize(&logger) != PMEM_OK)
        throw Tarvo::DeviceException(kInvalidPMemDump, 0);
    if (rat.isOpen) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: logger was not stopped and it may contain corrupt data", tg,
                   "parseDump");
        // Marked closed in the working copy only (the buffer is never
        // written), so that the walk passes every slice, the one being
        // written included. The write position stays where the table was last
        // saved: whatever the device wrote after that save is not yet part of
        // the log, and a record past it may be half written.
        rat.isOpen = 0;
    }
    TLOG_INFO("[%s] PMemExerciseParser::%s: Number of exercises: %d", tg, "parseDump",
              static_cast<int>(rat.sliceCount));
    if (rat.sliceCount == 0)
        return true;

    PMemSliceIterator slices;
    int32_t rc = PMemLogger_Back(&logger, &slices);
    if (rc != PMEM_OK) {
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: errPMemSliceIterator_Next returned ERROR #%d.", tg, "parseDump",
                   rc);
        if (leftOut)
            *leftOut = rat.sliceCount;
        TLOG_ERROR("[%s] PMemExerciseParser::%s: none of the %u logs could be reached", tg, "parseDump",
                   unsigned(rat.sliceCount));
        return true;
    }

    // Every record takes at least its 2-byte length, so a sound ring never
    // holds more than this many; past it the slices overlap.
    const uint64_t recordLimit = logger.ringSize / 2;
    uint64_t records = 0;
    std::vector<uint8_t> record;
    uint32_t sliceNumber = 0;
    do {
        ++sliceNumber;
        TLOG_DEBUG("Device: ------------ New log.");
        try {
            std::unique_ptr<PMemLogConsumer> consumer = makeConsumer();
            PMemDataIterator data;
            PMemSliceIterator_Begin(&slices, &data);
            std::string stream;
            while (data.length != 0) {
                if (++records > recordLimit) {
                    TLOG_ERROR("[%s] PMemExerciseParser::%s: more than %llu records in %u bytes, the slices overlap; "
                               "reading stops",
                               tg, "parseDump", static_cast<unsigned long long>(recordLimit), logger.ringSize);
                    break;
                }
                const uint32_t room = PMemDataIterator_Room(&data);
                if (data.length > PMEM_MAX_RECORD_PAYLOAD || uint32_t(data.length) + 2 > room) {
                    // Decoded as it lies, such a record reads the next slice
                    // or misaligns every record after it; the log ends here.
                    TLOG_ERROR("[%s] PMemExerciseParser::%s: log %u (slice at %u): the record at offset %u claims %u "
                               "bytes with %u left in the slice; the log ends before it",
                               tg, "parseDump", sliceNumber, slices.current, PMemDataIterator_Offset(&data),
                               static_cast<unsigned>(data.length), room >= 2 ? room - 2 : 0u);
                    break;
                }
                if (record.size() < data.length)
                    record.resize(data.length);
                const int32_t readRc = PMemDataIterator_Read(&data, record.data(), data.length, 0);
                if (readRc != PMEM_OK)
                    TLOG_DEBUG("[%s] PMemExerciseParser::%s: PMemDataIterator_Read returned ERROR #%d, data size = %d.",
                               tg, "parseDump", readRc, data.length);
                else {
                    if (streams)
                        appendPMemRecord(stream, record.data(), data.length);
                    consumer->processDataBuffer(record.data(), data.length);
                }
                PMemDataIterator_Next(&data);
            }
            consumer->finalize();
            out.add_child("log", consumer->getLog());
            if (streams)
                streams->push_back(std::move(stream));
        } catch (const std::exception& e) {
            // The device still holds the slice; one bad log must not cost the
            // others.
            TLOG_ERROR("[%s] PMemExerciseParser::%s: log %u (slice at %u) is left out: %s", tg, "parseDump",
                       sliceNumber, slices.current, e.what());
            ++left;
        }
        if (records > recordLimit)
            break;
        rc = PMemSliceIterator_Next(&slices);
    } while (rc == PMEM_OK);
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: errPMemSliceIterator_Next returned ERROR #%d.", tg, "parseDump", rc);
    // The device still holds the logs the walk did not reach.
    if (rat.sliceCount > sliceNumber) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: the walk ended after %u of the %u logs the table counts; the rest "
                   "are left out",
                   tg, "parseDump", sliceNumber, unsigned(rat.sliceCount));
        left += rat.sliceCount - sliceNumber;
    }
    if (leftOut)
        *leftOut = left;
    return true;
}

void appendPMemRecord(std::string& stream, const uint8_t* payload, uint32_t length)
{
    stream.push_back(char(length & 0xFF));
    stream.push_back(char((length >> 8) & 0xFF));
    stream.append(reinterpret_cast<const char*>(payload), length);
}

bool walkPMemSlice(ptree& out, const uint8_t* buffer, uint32_t size, PMemLogConsumer& consumer,
                   const std::string& tag)
{
    uint32_t parsed = 0;
    bool clean = true;
    uint32_t offset = 0;
    while (size != 0) {
        if (size - offset < 2) {
            clean = false;
            break;
        }
        const uint32_t length = uint32_t(buffer[offset]) | (uint32_t(buffer[offset + 1]) << 8);
        parsed = offset + 2;
        if (length == 0)
            break;
        if (length > size - offset - 2) {
            clean = false;
            break;
        }
        // The payload is handed over in place: the buffer is the caller's and
        // only read, so no copy is needed.
        const uint8_t* payload = buffer + offset + 2;
        offset += 2 + length;
        parsed = offset;
        consumer.processDataBuffer(payload, length);
        if (offset == size)
            break;
    }
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: Receiced=%d Parsed=%d bytes", tag.c_str(), "parseSlice",
               static_cast<int>(size), static_cast<int>(parsed));
    consumer.finalize();

    ptree resume;
    resume.put("binarySize", std::to_string(size));
    resume.put("parsedSize", std::to_string(parsed));
    boost::optional<ptree&> deviceLog = out.get_child_optional("zml.DeviceLog");
    ptree& target = deviceLog ? *deviceLog : out.put_child("zml.DeviceLog", ptree());
    target.add_child("parsingResume", resume);
    return clean;
}

} // namespace Logging

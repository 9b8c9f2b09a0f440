/*
 * Decodes the log ring of a dive computer's memory image into a data tree of dives. ParseLogs
 * checks the log index (its checksum and dive count), walks the linked slices from the index's
 * tail, and hands each slice payload to ParseLog. ParseLog dispatches the payload's blocks by
 * their one-byte id to the header, sample, state, alarm, bookmark, gas and variable-size parsers.
 * Samples carry one record per parameter descriptor due at that sample index; events are attached
 * to the last sample or to a new one at their own time. Per-log state is reset at the start of
 * each log, while the image-wide entry count spans the whole walk; for each stored dive ParseLogs
 * also keeps a CRC-32 of its payload and the made-up-start flag its parse left.
 */
#include "Tarvo/Device/DiveCsp/DiveAbs.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/DiveEvents.h"

#include <boost/crc.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Alarm row flags: bit 1 reports the alarm's start, bit 2 its end, and bit 4 adds an Active field.
// So kOnOff rows report both edges with Active, kOn rows only the start without it, and kNone rows
// nothing (see ConvertAlarm).
constexpr uint32_t kOn = 1;
constexpr uint32_t kOnOff = 7;
constexpr uint32_t kNone = 0;

enum EventType : uint32_t { kNotify = 1, kWarning = 2, kAlarm = 3, kError = 4 };

// Indexed by state bits 0 to 3; ConvertState names each changed bit with these.
const char* const kStateNames[4] = {"Below Surface", "Wet Outside", "Dive Active",
                                    "Below Wet Activation Depth"};

// The data tree's number texts, written directly: the tree's own stream
// translator builds a stream for every value, which costs more than the
// whole decoding of a sample. Integers in decimal, decimal numbers in
// general notation with 17 significant digits, as the translator writes.
std::string numberText(int32_t value)
{
    // Sixteen characters hold any int32_t in decimal, sign included, so to_chars cannot run out of
    // room here.
    char text[16];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// For example, 0.1 comes out as 0.10000000000000001.
std::string numberText(double value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17);
    return std::string(text, result.ptr);
}

// Appends a child; the caller knows the key is new.
void addText(boost::property_tree::ptree& parent, const char* key, std::string text)
{
    // push_back allows duplicate keys, so calling this for a key already present adds a second
    // child rather than replacing it.
    parent.push_back(boost::property_tree::ptree::value_type(key, boost::property_tree::ptree(std::move(text))));
}

// Sets a child's text, replacing the first child of that key.
void putText(boost::property_tree::ptree& parent, const char* key, std::string text)
{
    // Used for sample records, so a second record of the same letter in one sample overwrites the
    // first instead of adding a child.
    const auto found = parent.find(key);
    if (found == parent.not_found())
        addText(parent, key, std::move(text));
    else
        found->second.data() = std::move(text);
}

} // namespace

// Indexed by the alarm id in the low seven bits of an alarm record's code. Each row gives its
// flags, the event type (an index into DIVEEVENTTYPES) and the event name (an index into
// DIVEEVENTNAME). Ids at or beyond kAlarmCount are logged and ignored.
const DiveAbs::AlarmConversion DiveAbs::aConvert[kAlarmCount] = {
    {kOnOff, kNotify, 5},   // Safety Stop
    {kOnOff, kWarning, 6},  // Mandatory Safety Stop
    {kOnOff, kNotify, 7},   // Deep Stop
    {kOnOff, kNotify, 8},   // Deco
    {kOnOff, kAlarm, 9},    // Ascent Speed
    {kOnOff, kAlarm, 10},   // Ceiling Broken
    {kOnOff, kAlarm, 22},   // Mandatory Safety Stop Broken
    {kOnOff, kNotify, 11},  // Below Floor
    {kOn, kNotify, 12},     // Dive Time
    {kOnOff, kWarning, 13}, // Max.Depth
    {kOn, kWarning, 14},    // OLF80%
    {kOn, kWarning, 15},    // OLF100%
    {kOnOff, kWarning, 16}, // Air Time
    {kOn, kNotify, 17},     // BGM Dive
    {kOn, kNotify, 26},     // Gas Available
    {kOnOff, kAlarm, 27},   // PO2 High
    {kOnOff, kAlarm, 28},   // PO2 Low
    {kOn, kNotify, 29},     // Tissue Level
    {kOn, kError, 30},      // Tissue Overflow
    {kOnOff, kAlarm, 31},   // Violated Deep Stop
    {kOnOff, kNotify, 36},  // Tank Pressure
    {kOnOff, kWarning, 36}, // Tank Pressure
    {kOn, kNotify, 12},     // Dive Time
    {kOnOff, kWarning, 13}, // Max.Depth
    {kOn, kNotify, 23},     // Depth
    {kOn, kNotify, 24},     // Surface Time
    {kNone, 0, 0},          // never shown
    {kOn, kWarning, 38},    // Automatic Low SetPoint
};

// Right-shift per tissue in SetOldTissuePressures, one entry for each of its nine values.
const uint8_t DiveAbs::shiftTable[9] = {3, 3, 3, 4, 4, 4, 5, 6, 6};

DiveAbs::DiveAbs(std::shared_ptr<Vuduzudad::CspHost> host)
    : CspEndDevice(std::move(host), false), DiveDeviceImage("xxxxxxxx")
{
}

DiveAbs::DiveAbs(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
    : CspEndDevice(identity, std::move(host)), DiveDeviceImage(std::string())
{
}

DiveAbs::~DiveAbs() = default;

// Only the memory image is copied, as many bytes as the source model's configuration gives in
// memorySize; no base class is assigned here.
DiveAbs& DiveAbs::operator=(const DiveAbs& other)
{
    copyImageFrom(other, other.GetDeviceConfig().memorySize);
    return *this;
}

std::string DiveAbs::GetDeviceSerialNumber() const { return mSerial; }

std::string DiveAbs::GetDeviceVersion() const { return versionText(); }

uint8_t* DiveAbs::GetMemoryPointer() { return mMemory.data(); }

void DiveAbs::SetVersion(uint8_t a, uint8_t b, uint8_t c) { storeVersion(a, b, c); }

// The seed is the length's low byte, then every byte is XORed in: for n = 2 and bytes 0x10, 0x01
// the result is 0x02 ^ 0x10 ^ 0x01 = 0x13.
uint8_t DiveAbs::CalcCRC(const uint8_t* data, int n) const
{
    uint8_t crc = uint8_t(n & 0xFF);
    for (int i = 0; i < n; ++i)
        crc ^= data[i];
    return crc;
}

// The checksum byte is the one right after the n data bytes, so data must hold n + 1 bytes.
bool DiveAbs::IsCrcOk(const uint8_t* data, int n) const
{
    return n >= 0 && CalcCRC(data, n) == data[n];
}

// Position of the id in mAlarmIds, or -1 when it is not there.
int DiveAbs::toDeviceAlarm(int id) const
{
    const auto it = std::find(mAlarmIds.begin(), mAlarmIds.end(), id);
    return it == mAlarmIds.end() ? -1 : int(it - mAlarmIds.begin());
}

// ---- Ring arithmetic ---------------------------------------------------------

uint32_t DiveAbs::ringStart() const { return uint32_t(GetDeviceConfig().logStart) + kFartSize; }

// The ring runs from just past the log index (logStart plus kFartSize) up to, but not including,
// logStart plus logSize; its length is logSize minus kFartSize.
uint32_t DiveAbs::ringEnd() const
{
    const DeviceConfig& config = GetDeviceConfig();
    return uint32_t(config.logStart) + config.logSize;
}

// Every ring read relies on this: the whole log area must lie inside the memory image and hold the
// index and at least one link.
bool DiveAbs::logAreaUsable() const
{
    const DeviceConfig& config = GetDeviceConfig();
    if (ringEnd() > kMemoryImageSize || config.logSize < kFartSize + kLinkSize) {
        TLOG_ERROR("Log area %u+%u does not fit the memory image", unsigned(config.logStart),
                   unsigned(config.logSize));
        return false;
    }
    return true;
}

// The range is half-open, so ringEnd itself is not a valid offset.
bool DiveAbs::IsValidLogOffset(uint16_t offset) const
{
    if (ringStart() <= offset && offset < ringEnd())
        return true;
    TLOG_DEBUG("Invalid log offset %d <= %d < %d", int(ringStart()), int(offset), int(ringEnd()));
    return false;
}

// Moves an offset forward within the ring, wrapping past the end to the start. With a ring from
// 100 to 200, offset 190 plus 15 gives 205, which wraps to 100 + 5 % 100 = 105. An offset outside
// the ring is left unchanged.
void DiveAbs::AddLogOffset(uint16_t& offset, uint16_t count) const
{
    if (!IsValidLogOffset(offset))
        return;
    const uint32_t start = ringStart();
    const uint32_t end = ringEnd();
    const uint32_t next = uint32_t(offset) + count;
    if (next < end) {
        offset = uint16_t(next);
        return;
    }
    TLOG_DEBUG("Log end -> start");
    // A count longer than the ring (no real block is) still lands inside it.
    offset = uint16_t(start + (next - end) % (end - start));
}

// Distance from one slice offset to the next along the ring; when `to` lies before `from`, the
// ring length is added back. In a 100-byte ring, 190 to 110 gives 110 - 190 + 100 = 20.
uint16_t DiveAbs::CalculateLogSize(uint16_t from, uint16_t to) const
{
    if (to >= from)
        return uint16_t(to - from);
    return uint16_t(to - from + GetDeviceConfig().logSize - kFartSize);
}

// Copies count bytes starting at offset and wraps back to the ring start on reaching its end, so a
// slice split across the end reads as one run. A negative offset starts at the ring start.
void DiveAbs::ReadLog(void* destination, int offset, int count) const
{
    if (count < 1)
        return;
    const uint32_t start = ringStart();
    const uint32_t end = std::min<uint32_t>(ringEnd(), kMemoryImageSize);
    auto* out = static_cast<uint8_t*>(destination);
    // A first position at or past the ring end (or outside the image) is
    // taken round the ring like every later one, so no read leaves it.
    uint32_t at;
    if (offset < 0)
        at = start < end ? start : 0;
    else if (uint32_t(offset) >= end)
        at = end > start ? start + (uint32_t(offset) - end) % (end - start) : uint32_t(offset) % kMemoryImageSize;
    else
        at = uint32_t(offset);
    // Each byte read moves on by one; reaching the end goes to the ring start, or to 0 when the
    // ring is empty.
    for (int i = 0; i < count; ++i) {
        out[i] = mMemory[at];
        if (++at >= end)
            at = start < end ? start : 0;
    }
}

// The log index sits at logStart, before the ring. It is returned only when it fits the image and
// its checksum agrees.
std::optional<DiveAbs::Fart> DiveAbs::GetFart() const
{
    const uint32_t start = GetDeviceConfig().logStart;
    if (start + kFartSize > kMemoryImageSize)
        return std::nullopt;
    const uint8_t* bytes = mMemory.data() + start;
    const Fart fart(bytes);
    TLOG_DEBUG("Fart Last: %u", unsigned(fart.last()));
    TLOG_DEBUG("Fart Logs: %u", unsigned(fart.logs()));
    TLOG_DEBUG("Fart Head: %u", unsigned(fart.head()));
    TLOG_DEBUG("Fart Tail: %u", unsigned(fart.tail()));
    // The checksum adds each of the first eight bytes plus its own memory address (start + i) and
    // keeps the low 16 bits, so the same bytes at another address give another sum.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 8; ++i)
        sum += bytes[i] + start + i;
    const uint16_t computed = uint16_t(sum & 0xFFFF);
    if (computed != fart.checksum()) {
        TLOG_DEBUG("Fart CRC failed %04x/%04x", unsigned(computed), unsigned(fart.checksum()));
        return std::nullopt;
    }
    return fart;
}

// ---- The walk ----------------------------------------------------------------

int DiveAbs::ParseLogs(Tree& logs)
{
    // The walk's results are reset first, so they always describe this call, even when it stops
    // early. The return value is 0 in every case; the outcome is in logs and these members.
    mWalkLeftOut = 0;
    mLogChecksums.clear();
    mLogStartsMadeUp.clear();
    mRingUnreadable = false;
    mIndexCountDamaged = false;
    if (!logAreaUsable()) {
        mRingUnreadable = true;
        return 0;
    }
    const std::optional<Fart> fart = GetFart();
    if (!fart) {
        TLOG_ERROR("The log index does not check: the dives in the device memory cannot be found");
        mRingUnreadable = true;
        return 0;
    }
    if (fart->logs() == 0)
        return 0;

    const uint32_t ringLength = ringEnd() - ringStart();
    // Every slice holds at least its link: a count the ring cannot hold is
    // the index's own damage, not that many dives lost, and where the dives
    // end cannot be told.
    if (uint32_t(fart->logs()) * kLinkSize > ringLength) {
        TLOG_ERROR("The log index is damaged: it counts %u dives, more than the device memory holds; the dives "
                   "in the device memory cannot be told",
                   unsigned(fart->logs()));
        mRingUnreadable = true;
        return 0;
    }
    mImageEntries = 0;
    mImageOverflow = false;
    // While mInWalk is set, resetLogState keeps the image-wide entry count, so takeEntry caps the
    // samples and events of all dives together, not just those of one dive.
    mInWalk = true;
    // Slices of a real ring never overlap: an offset met again, or more
    // slice bytes than the ring holds, can only come from a damaged index.
    std::bitset<kMemoryImageSize> visited;
    uint32_t walked = 0;

    Tree working;
    // The walk starts at the index's tail and follows each link's next offset, stopping after as
    // many slices as the index counts.
    uint16_t current = fart->tail();
    uint16_t previous = 0;
    int count = 0;
    // Slices whose payload was handed to ParseLog or found to hold no dive.
    int handled = 0;
    // Whether the last slice handled was the newest dive.
    bool reachedNewest = false;
    do {
        if (!IsValidLogOffset(current)) {
            TLOG_ERROR("Invalid next slice offset %d", int(current));
            break;
        }
        if (visited.test(current)) {
            TLOG_ERROR("Slice offset %d met twice, the walk stops", int(current));
            break;
        }
        visited.set(current);
        uint8_t link[kLinkSize];
        ReadLog(link, current, kLinkSize);
        // A link holds the previous and the next slice offsets, each two bytes little-endian:
        // bytes 0x34 0x12 give 0x1234.
        const uint16_t prev = uint16_t(link[0] | (link[1] << 8));
        const uint16_t next = uint16_t(link[2] | (link[3] << 8));
        // From the second slice on, the previous offset in the link must name the slice just
        // walked, or the chain is taken as broken.
        if (count > 0 && prev != previous) {
            TLOG_ERROR("Invalid previous slice offset %d/%d", int(previous), int(prev));
            break;
        }
        const uint16_t size = CalculateLogSize(current, next);
        ++count;
        TLOG_DEBUG("Log: %d, Offset: %u, Size: %d", count, unsigned(current), int(size));
        walked += size;
        if (walked > ringLength) {
            TLOG_ERROR("Log slices overlap: %u bytes walked in a ring of %u", unsigned(walked),
                       unsigned(ringLength));
            break;
        }
        ++handled;
        // The newest dive is recognised either by its own offset being the index's last or by its
        // next link reaching the index's head.
        reachedNewest = current == fart->last() || next == fart->head();
        if (size < kLinkSize) {
            TLOG_ERROR("Slice at %d has no room for its link (%d bytes)", int(current), int(size));
        } else {
            // The payload starts after the link, wrapping round the ring if need be. A slice
            // smaller than its link still counts as handled, but no dive is taken from it.
            uint16_t payload = current;
            AddLogOffset(payload, kLinkSize);
            const uint16_t length = uint16_t(size - kLinkSize);
            mStartMadeUp = false;
            if (ParseLog(payload, length, working)) {
                // Every stored dive is named by its start time; a payload
                // without a header (an empty one parses) holds no dive.
                if (working.get_child_optional("header.DateTime")) {
                    // The dive tree is swapped in rather than copied; working is cleared below
                    // either way before the next slice.
                    logs.push_back(Tree::value_type("log", Tree()))->second.swap(working);
                    // The checksum is taken over the payload bytes as read round the ring. It is
                    // pushed in step with each log child added here, together with the
                    // made-up-start flag its parse left.
                    std::vector<uint8_t> bytes(length);
                    ReadLog(bytes.data(), payload, int(length));
                    boost::crc_32_type crc;
                    crc.process_bytes(bytes.data(), bytes.size());
                    mLogChecksums.push_back(crc.checksum());
                    mLogStartsMadeUp.push_back(mStartMadeUp);
                } else {
                    TLOG_ERROR("Log at slice %d has no header", int(current));
                }
            } else {
                // A payload that failed to parse counts as left out, like the slices the walk
                // never reached.
                ++mWalkLeftOut;
            }
            working.clear();
            if (mImageOverflow) {
                TLOG_ERROR("Too many samples and events in the memory image (%u), the walk stops",
                           unsigned(kMaxImageEntries));
                break;
            }
        }
        previous = current;
        current = next;
    } while (count < fart->logs());
    mInWalk = false;
    // A walk that had to stop never reached the dives after it; one that
    // stopped only past the newest dive had none left to reach, and the
    // count that says otherwise is damaged.
    if (handled < int(fart->logs()) && reachedNewest) {
        TLOG_ERROR("The log index is damaged: it counts %u dives, where the device memory holds %d up to its "
                   "newest dive",
                   unsigned(fart->logs()), handled);
        mIndexCountDamaged = true;
    } else if (handled < int(fart->logs())) {
        // Example: the index counts 5 dives and the walk stops after 3 handled slices without
        // reaching the newest, so 2 more are added to mWalkLeftOut.
        mWalkLeftOut += uint32_t(int(fart->logs()) - handled);
    }
    return 0;
}

// ---- Blocks ------------------------------------------------------------------

void DiveAbs::resetLogState()
{
    // ParseLog calls this at the start of every log.
    mCurrentSampleTime = 0;
    mPrevState = 0;
    // A log without a header of its own must not decode its samples with the
    // descriptors of the log before it.
    mParamCount = 0;
    mParameters = {};
    mSampleInterval = 0;
    mLogEntries = 0;
    mLogOverflow = false;
    if (!mInWalk) {
        mImageEntries = 0;
        mImageOverflow = false;
    }
}

// Decodes one payload of length bytes into log and returns true when the blocks fill it exactly;
// an empty payload succeeds with no blocks. A block that does not fit, an unknown id, a decode
// error or an entry overflow fails the log.
bool DiveAbs::ParseLog(uint16_t offset, uint16_t length, Tree& log)
{
    AddLogOffset(offset, 0);
    resetLogState();
    if (length == 0)
        return true;

    try {
        // Each O2 change block takes the next gas number, counting up from 2 in the order the
        // blocks appear.
        uint16_t o2Changes = 1;
        uint16_t left = length;
        // Each block is one id byte followed by the bytes its parser reports as used; left counts
        // what remains of the payload after the id.
        for (;;) {
            uint8_t id = 0;
            ReadLog(&id, offset, 1);
            AddLogOffset(offset, 1);
            --left;
            uint16_t used = 0;
            mDropReasonLogged = false;
            switch (id) {
            case 0: used = ParseLogHeader(offset, left, log); break;
            case 1: used = ParseParam(offset, left, log); break;
            case 2: used = ParseState(offset, left, log); break;
            case 3: used = ParseAlarm(offset, left, log); break;
            case 4: used = ParseBookmark(offset, left, log); break;
            case 5: used = ParseO2Change(++o2Changes, offset, left, log); break;
            case 6: used = ParseGasChange(offset, left, log); break;
            case 7: used = ParseVarSizeBlock(offset, left, log); break;
            default: TLOG_ERROR("Invalid log block ID %d", int(id)); return false;
            }
            if (mLogOverflow || mImageOverflow)
                return false;
            // A hook claiming more than it was handed counts as not fitting.
            if (used == 0 || used > left) {
                if (!mDropReasonLogged)
                    TLOG_ERROR("Log too small for log block ID %d", int(id));
                return false;
            }
            AddLogOffset(offset, used);
            // The log ends when a block uses exactly the bytes left; a block that stops short
            // leads on to the next id.
            if (used == left)
                return true;
            left = uint16_t(left - used);
        }
    } catch (const boost::property_tree::ptree_error& e) {
        // The log's blocks do not fit together (say, samples before any
        // header): this log fails, the walk goes on.
        TLOG_ERROR("Invalid log tree: %s", e.what());
        return false;
    }
}

// Takes mParamCount as the number of descriptors to read, 3 * n bytes in all, and keeps it only
// when all of them are accepted. Returns the bytes used, or 0.
uint16_t DiveAbs::ParseRecordConfig(uint16_t offset, uint16_t left)
{
    const int32_t n = mParamCount;
    // The count is kept only when its descriptors are accepted.
    mParamCount = 0;
    mParameters = {};
    // The count must be from 1 to kMaxParameters - 1.
    if (n <= 0 || n > int32_t(kMaxParameters) - 1) {
        TLOG_ERROR("Invalid log parameter count %d", int(n));
        dropReasonLogged();
        return 0;
    }
    // Descriptors cut by the end of the log: the block is too small.
    if (left < 3 * n)
        return 0;
    ReadLog(mParameters.data(), offset, 3 * n);
    // Any descriptor with a zero rate rejects the whole set, leaving no descriptors.
    for (int32_t i = 0; i < n; ++i) {
        if (mParameters[i].rate == 0) {
            TLOG_ERROR("Invalid log parameter '%c' rate %d", mParameters[i].letter, 0);
            dropReasonLogged();
            mParameters = {};
            return 0;
        }
    }
    mParamCount = n;
    return uint16_t(3 * n);
}

// Counts one sample or event against both caps. Past a cap the entry is refused and the overflow
// flag is set, which makes ParseLog fail the log; an image overflow also stops the ParseLogs walk.
// The image cap applies only during a walk.
bool DiveAbs::takeEntry() const
{
    if (++mImageEntries > kMaxImageEntries && mInWalk) {
        mImageOverflow = true;
        return false;
    }
    if (++mLogEntries > kMaxLogEntries) {
        if (!mLogOverflow)
            TLOG_ERROR("Too many samples and events in one log (%u)", unsigned(kMaxLogEntries));
        mLogOverflow = true;
        return false;
    }
    return true;
}

// A sample block has a two-byte first sample index and a two-byte sample count, then each sample's
// records in descriptor order. Example: interval 10, first 4, count 2 and one descriptor of rate
// 2: sample 4 gets Time 40 and a record, and sample 5 gets Time 50 and none.
uint16_t DiveAbs::ParseParam(uint16_t offset, uint16_t left, Tree& log)
{
    if (left < 4)
        return 0;
    uint8_t head[4];
    ReadLog(head, offset, 4);
    AddLogOffset(offset, 4);
    left = uint16_t(left - 4);
    const uint32_t first = uint32_t(head[0] | (head[1] << 8));
    const uint32_t count = uint32_t(head[2] | (head[3] << 8));
    if (count == 0)
        return 4;

    Tree& samples = log.get_child("Samples");
    // Clamped so that an out-of-range count never reads past the descriptor array.
    const int32_t parameters = std::clamp<int32_t>(mParamCount, 0, int32_t(kMaxParameters));
    uint32_t used = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (!takeEntry())
            return 0;
        const uint32_t index = first + i;
        // Sample time is the sample index times the sample interval, computed in 64 bits before
        // narrowing.
        mCurrentSampleTime = int32_t(int64_t(index) * mSampleInterval);
        Tree& sample = samples.push_back(Tree::value_type("Sample", Tree()))->second;
        addText(sample, "Time", numberText(mCurrentSampleTime));
        for (int32_t p = 0; p < parameters; ++p) {
            const ParameterInfoRecord& info = mParameters[p];
            if (info.rate == 0 || index % info.rate != 0)
                continue;
            // The low two bits of flags give the record size minus one; ParseRecord rejects
            // anything beyond two bytes.
            const uint16_t size = uint16_t((info.flags & 0x03) + 1);
            if (left < size) {
                TLOG_ERROR("Log size too small for record");
                dropReasonLogged();
                return 0;
            }
            left = uint16_t(left - size);
            if (!ParseRecord(offset, info, sample))
                return 0;
            AddLogOffset(offset, size);
            used += size;
        }
    }
    return uint16_t(used);
}

// Decodes one record and stores it under a name chosen by the descriptor's letter. Bit 7 of flags
// marks a signed value and bits 2 to 6 select a divisor. The all-ones (unsigned) or minimum
// (signed) value means no reading: it leaves the sample without that field and still succeeds.
bool DiveAbs::ParseRecord(uint16_t offset, const ParameterInfoRecord& info, Tree& sample)
{
    const int sizeCode = info.flags & 0x03;
    if (sizeCode > 1) {
        TLOG_ERROR("Invalid record size %d", sizeCode);
        dropReasonLogged();
        return false;
    }
    const bool isSigned = (info.flags & 0x80) != 0;
    uint8_t bytes[2] = {0, 0};
    ReadLog(bytes, offset, sizeCode + 1);
    int32_t raw;
    if (sizeCode == 0) {
        if ((isSigned && bytes[0] == 0x80) || (!isSigned && bytes[0] == 0xFF))
            return true;
        raw = isSigned ? int32_t(int8_t(bytes[0])) : int32_t(bytes[0]);
    } else {
        const uint16_t word = uint16_t(bytes[0] | (bytes[1] << 8));
        if ((isSigned && word == 0x8000) || (!isSigned && word == 0xFFFF))
            return true;
        raw = isSigned ? int32_t(int16_t(word)) : int32_t(word);
    }
    double value = raw;
    // Example: an unsigned two-byte depth of 0x00C8 = 200 with divisor code 4 gives 20, stored as
    // Depth 20. A temperature of 25 with code 0 gives 298.15 before formatting.
    const int divisor = (info.flags >> 2) & 0x1F;
    switch (divisor) {
    case 0: break;
    case 1: value *= 0.5; break;
    case 2: value *= 0.25; break;
    case 3: value /= 5; break;
    case 4: value /= 10; break;
    case 5: value /= 50; break;
    case 6: value /= 100; break;
    case 7: value /= 1000; break;
    default:
        TLOG_ERROR("Invalid record divisor %d", divisor);
        dropReasonLogged();
        return false;
    }
    switch (info.letter) {
    case 'a': putText(sample, "TimeToSurface", numberText(value * 60)); break;
    case 'c': putText(sample, "Ceiling", numberText(value)); break;
    case 'd': putText(sample, "Depth", numberText(value)); break;
    case 'h': putText(sample, "TankPressure", numberText(value * 100000)); break;
    case 'n': putText(sample, "NoDecTime", numberText(value * 60)); break;
    case 't': putText(sample, "Temperature", numberText(value + 273.15)); break;
    default:
        TLOG_ERROR("Unknown record '%c'", info.letter);
        dropReasonLogged();
        return false;
    }
    return true;
}

// ---- Events ------------------------------------------------------------------

void DiveAbs::attachEvent(Tree& log, int32_t time, const char* path, Tree event) const
{
    // An event needs a sample to hang on. With no samples, or a last sample without Time, it is
    // dropped without being counted.
    const auto samples = log.get_child_optional("Samples");
    if (!samples || samples->empty())
        return;
    Tree& last = samples->back().second;
    const auto lastTime = last.get_child_optional("Time");
    if (!lastTime)
        return;
    if (!takeEntry())
        return;
    const std::string& text = lastTime->data();
    char* end = nullptr;
    // The last sample's time is read back from its text; text that is not a number counts as 0.
    double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str())
        value = 0;
    Tree::path_type eventPath(path, '.');
    // An event at the last sample's time joins that sample. Any other time appends a new sample
    // after it, even a time earlier than the last.
    if (value == double(time)) {
        last.add_child(eventPath, std::move(event));
        return;
    }
    Tree& sample = samples->push_back(Tree::value_type("Sample", Tree()))->second;
    addText(sample, "Time", numberText(time));
    sample.add_child(eventPath, std::move(event));
}

uint16_t DiveAbs::ParseState(uint16_t offset, uint16_t left, Tree& log)
{
    if (left < 2)
        return 0;
    StateRecord record{};
    ReadLog(&record, offset, 2);
    ConvertState(record, log);
    return 2;
}

// Reports each of the four low state bits that changed since the previous state record. For
// example, from 0b0001 to 0b0100, Below Surface goes inactive and Dive Active becomes active.
void DiveAbs::ConvertState(StateRecord& record, Tree& log)
{
    const int32_t state = record.state;
    // mPrevState is updated even when nothing changed, and bits above the fourth count as changes
    // that report nothing.
    const int32_t changed = state ^ mPrevState;
    mPrevState = state;
    if (changed == 0)
        return;
    const int32_t time = int32_t(int64_t(mCurrentSampleTime) + record.timeOffset);
    for (int bit = 0; bit < 4; ++bit) {
        if (!(changed & (1 << bit)))
            continue;
        Tree event;
        event.put("Type", kStateNames[bit]);
        event.put("Active", (state & (1 << bit)) ? "true" : "false");
        attachEvent(log, time, "Events.State", std::move(event));
    }
}

uint16_t DiveAbs::ParseAlarm(uint16_t offset, uint16_t left, Tree& log) const
{
    if (left < 2)
        return 0;
    AlarmRecord record{};
    ReadLog(&record, offset, 2);
    ConvertAlarm(record, log);
    return 2;
}

void DiveAbs::ConvertAlarm(const AlarmRecord& record, Tree& log) const
{
    // The low seven bits are the alarm id, and the top bit marks its end.
    const int id = record.code & 0x7F;
    const bool ended = (record.code & 0x80) != 0;
    if (id >= int(kAlarmCount)) {
        TLOG_ERROR("Unknow alarm ID: %d", id);
        return;
    }
    const AlarmConversion& row = aConvert[id];
    // An edge the row does not report produces no event, so a kOn alarm's end is dropped here.
    if (!(row.flags & (ended ? 2u : 1u)))
        return;
    Tree event;
    event.put("Type", DIVEEVENTNAME[row.name]);
    if (row.flags & 4u)
        event.put("Active", ended ? "false" : "true");
    attachEvent(log, int32_t(int64_t(mCurrentSampleTime) + record.timeOffset), DIVEEVENTTYPES[row.type],
                std::move(event));
}

// Reports the starting state against the previous state, then each set bit j of flag byte i as
// alarm 8 * i + j with its end bit set. So only rows that report ends give an event, with Active
// false.
void DiveAbs::SetStartFlags(uint8_t state, const uint8_t* flags, int count, Tree& log)
{
    StateRecord record{state, 0};
    ConvertState(record, log);
    if (flags == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < 8; ++j) {
            if (flags[i] & (1 << j))
                ConvertAlarm(AlarmRecord{uint8_t((8 * i + j) | 0x80), 0}, log);
        }
    }
}

uint16_t DiveAbs::ParseBookmark(uint16_t offset, uint16_t left, Tree& log) const
{
    if (left < 4)
        return 0;
    uint8_t bytes[4];
    ReadLog(bytes, offset, 4);
    // A bookmark's time offset from the current sample is its second byte.
    attachEvent(log, int32_t(int64_t(mCurrentSampleTime) + bytes[1]), "Events.Bookmark", Tree());
    return 4;
}

// The gas number comes from the caller's running count, and the block's second byte is the time
// offset.
uint16_t DiveAbs::ParseO2Change(uint16_t gasNumber, uint16_t offset, uint16_t left, Tree& log) const
{
    if (left < 2)
        return 0;
    uint8_t bytes[2];
    ReadLog(bytes, offset, 2);
    Tree event;
    event.put("GasNumber", gasNumber);
    attachEvent(log, int32_t(int64_t(mCurrentSampleTime) + bytes[1]), "Events.GasSwitch", std::move(event));
    return 2;
}

uint16_t DiveAbs::ParseGasChange(uint16_t offset, uint16_t left, Tree& log) const
{
    if (left < 4)
        return 0;
    uint8_t bytes[4];
    ReadLog(bytes, offset, 4);
    Tree event;
    // The first byte is a zero-based gas index, reported one-based; the fourth byte is the time
    // offset.
    event.put("GasNumber", int(bytes[0]) + 1);
    attachEvent(log, int32_t(int64_t(mCurrentSampleTime) + bytes[3]), "Events.GasSwitch", std::move(event));
    return 4;
}

uint16_t DiveAbs::ParseVarSizeBlock(uint16_t offset, uint16_t left, Tree& /*log*/) const
{
    if (left < 2)
        return 0;
    uint8_t bytes[2];
    ReadLog(bytes, offset, 2);
    TLOG_DEBUG("Variable size block %d bytes and %d seconds from prev", int(bytes[0]), int(bytes[1]));
    // The block's content is skipped. Its size is the two-byte head plus the length in its first
    // byte, and the block fails when that is more than is left.
    const uint32_t size = 2u + bytes[0];
    if (size > left)
        return 0;
    return uint16_t(size);
}

void DiveAbs::SetOldTissuePressures(const uint16_t* values, Tree& tree)
{
    Tree nitrogen;
    for (int i = 0; i < 9; ++i) {
        // Each of the nine values is scaled by 100, shifted right by its table entry and raised by
        // kTissueBasePressure: 64 with shift 3 gives 6400 >> 3 = 800, plus the base.
        const uint32_t pressure = ((uint32_t(values[i]) * 100u) >> shiftTable[i]) + kTissueBasePressure;
        nitrogen.add("Pressure", pressure);
    }
    tree.add_child("Nitrogen", nitrogen);
}

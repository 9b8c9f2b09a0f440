// The RUZ dive computers' EEPROM settings records (personal text, recording
// interval, dive history) through the settings document both ways: any
// EEPROM content and any failed read, and any document text. Whatever the
// device holds:
// - the document's load stops at the first failed read with its result;
// - a complete load gives the personal text (valid UTF-8) and the interval
//   the records hold, and saving that document writes back the personal
//   record exactly as the device held it and the interval, nothing else;
// - saving any document writes only inside the two records: the personal
//   record whole (as held when the text is the one it shows, else the text
//   with zeros after it), and an interval of 1 to 255 only when the text is
//   that number; a personal record that cannot be read first is not
//   written at all.
//
// Input: byte 0, bits 0-3: the reads that fail (personal text, interval,
// history, second history); then the EEPROM from address 0 (100 bytes, the
// rest erased); then a document's personal text up to a 0 byte and its
// interval text.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/DiveDocument.h"
#include "Tarvo/Device/DiveCsp/RUZDevice/RUZDevice.h"
#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"
#include "Tarvo/Device/DizExtendedDeviceInfo.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz_ruz_settings {
namespace {

using Tree = boost::property_tree::ptree;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Write {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

// The records answer from an EEPROM image; the reads named in `failing` are
// refused. Writes are kept, not applied.
class RecordDevice : public RUZDevice {
public:
    RecordDevice(const DizExtendedDeviceInfo& identity) : RUZDevice(identity, nullptr) {}

    DeviceResult readEeprom(uint32_t address, uint8_t* buffer, uint32_t length) override
    {
        check(uint64_t(address) + length <= eeprom.size());
        const int record = address == kPersonalAddress   ? 0
                           : address == kIntervalAddress ? 1
                           : address == kHistoryAddress  ? 2
                           : address == kHistory2Address ? 3
                                                         : -1;
        check(record >= 0); // the records are all the settings read
        if (failing & (1u << record))
            return DEVICE_RESULT_ERROR;
        std::memcpy(buffer, eeprom.data() + address, length);
        return DEVICE_RESULT_OK;
    }
    DeviceResult writeEeprom(uint32_t address, const uint8_t* buffer, uint32_t length) override
    {
        check(uint64_t(address) + length <= eeprom.size());
        writes.push_back({address, std::vector<uint8_t>(buffer, buffer + length)});
        return DEVICE_RESULT_OK;
    }

    std::vector<uint8_t> eeprom = std::vector<uint8_t>(kEepromSize, 0xFF);
    unsigned failing = 0;
    std::vector<Write> writes;
};

bool validUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((uint8_t(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// The personal record a text goes to the device as: its bytes up to the
// first 0 or erased byte, zero after them.
std::vector<uint8_t> personalRecord(const std::string& deviceBytes)
{
    std::vector<uint8_t> record(RUZDevice::kPersonalLength, 0);
    for (std::size_t i = 0; i < deviceBytes.size() && i < record.size(); ++i) {
        const uint8_t c = uint8_t(deviceBytes[i]);
        if (c == 0 || c == 0xFF)
            break;
        record[i] = c;
    }
    return record;
}

// The interval a document's text gives: a whole decimal number from 1 to
// 255, else none (0).
// The interval a text names; -1 when it is not a whole number from 0 to 255.
int intervalOf(const std::string& text)
{
    if (text.empty() || text.size() > 3)
        return -1;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n <= 255 ? n : -1;
}

// The text a personal record shows: its bytes up to the first 0 or erased byte.
std::vector<uint8_t> shownText(const std::vector<uint8_t>& record)
{
    std::vector<uint8_t> shown = record;
    const auto end = std::find_if(shown.begin(), shown.end(), [](uint8_t c) { return c == 0 || c == 0xFF; });
    shown.erase(end, shown.end());
    return shown;
}

// A text the record already shows goes back as the device holds it, byte
// for byte; any other text goes as its own record.
void checkWrites(const std::vector<Write>& writes, const std::vector<uint8_t>& held, const std::string& text,
                 unsigned interval)
{
    std::size_t at = 0;
    if (!text.empty()) {
        check(at < writes.size() && writes[at].address == RUZDevice::kPersonalAddress);
        const std::vector<uint8_t> own = personalRecord(Tarvo::DiveDocument::personalTextToDevice(text));
        check(writes[at].bytes == (shownText(own) == shownText(held) ? held : own));
        ++at;
    }
    if (interval != 0) {
        check(at < writes.size() && writes[at].address == RUZDevice::kIntervalAddress);
        check(writes[at].bytes == std::vector<uint8_t>{uint8_t(interval)});
        ++at;
    }
    check(at == writes.size());
}

} // namespace

TARVO_FUZZ_TARGET(ruz_settings)
{
    static const bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        Vaskel::ErrorLogger::enable(false);
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;

    DizExtendedDeviceInfo identity;
    identity.setName("RUZ");
    identity.setSerial("FUZZ0001");
    RecordDevice device(identity);
    device.failing = data[0] & 0x0F;
    const std::size_t image = std::min<std::size_t>(size - 1, 100);
    std::copy(data + 1, data + 1 + image, device.eeprom.begin());
    const uint8_t* rest = data + 1 + image;
    const std::size_t left = size - 1 - image;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(rest, 0, left));
    const std::string text(reinterpret_cast<const char*>(rest), nul ? std::size_t(nul - rest) : left);
    const std::string intervalText =
        nul ? std::string(reinterpret_cast<const char*>(nul + 1), left - std::size_t(nul - rest) - 1) : std::string();

    const std::vector<uint8_t> held(device.eeprom.begin() + RUZDevice::kPersonalAddress,
                                    device.eeprom.begin() + RUZDevice::kPersonalAddress + RUZDevice::kPersonalLength);

    // Device to document, and the document back.
    Tree settings;
    const DeviceResult loaded = device.loadSettings(settings);
    if (device.failing != 0) {
        check(loaded != DEVICE_RESULT_OK);
    } else {
        check(loaded == DEVICE_RESULT_OK);
        const std::string personal = settings.get<std::string>("zml.DeviceSettings.PersonalInfo");
        check(validUtf8(personal));
        check(personal == Tarvo::DiveDocument::personalTextFromDevice(
                              device.eeprom.data() + RUZDevice::kPersonalAddress, RUZDevice::kPersonalLength));
        const unsigned interval = device.eeprom[RUZDevice::kIntervalAddress];
        check(settings.get<unsigned>("zml.DeviceSettings.Customizations.Mode.RecordingInterval") == interval);
        check(device.saveSettings(settings) == DEVICE_RESULT_OK);
        checkWrites(device.writes, held, personal, interval);
        // What goes back is what the device held, byte for byte.
        if (!personal.empty())
            check(device.writes.front().bytes == held);
    }

    // Any document to the device.
    device.writes.clear();
    Tree document;
    document.put("zml.DeviceSettings.PersonalInfo", text);
    if (nul)
        document.put("zml.DeviceSettings.Customizations.Mode.RecordingInterval", intervalText);
    const DeviceResult saved = device.saveSettings(document);
    const int interval = nul ? intervalOf(intervalText) : 0;
    if (interval < 0) {
        // An interval the device cannot hold: the whole document refused.
        check(saved == DEVICE_RESULT_NOT_VALID_DATA && device.writes.empty());
        return 0;
    }
    if (!text.empty() && (device.failing & 1u)) {
        // The record could not be read to be written over: nothing written.
        check(saved != DEVICE_RESULT_OK && device.writes.empty());
        return 0;
    }
    check(saved == DEVICE_RESULT_OK);
    checkWrites(device.writes, held, text, unsigned(interval));
    return 0;
}
} // namespace fuzz_ruz_settings

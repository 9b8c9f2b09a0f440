/*
 * Turns the raw bytes of satellite prediction files and of the device's age record into calendar
 * dates, checks a file on disk by reading only its head, and builds the length-prefixed image
 * written to the device. Both date readers go through makeDate, so a too-short input and an
 * impossible date end the same way: false.
 */
#include "Tarvo/SyncService/SatelliteFile.h"

#include <fstream>
#include <iterator>

namespace Tarvo {
namespace SatelliteFile {

namespace {

// The boost date constructor throws for an out-of-range year, month or day (month 13, a 30
// February); that becomes false, and `date` keeps its earlier value.
bool makeDate(unsigned year, unsigned month, unsigned day, boost::gregorian::date& date)
{
    try {
        date = boost::gregorian::date(static_cast<unsigned short>(year),
                                      static_cast<unsigned short>(month),
                                      static_cast<unsigned short>(day));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

bool readFileDate(const uint8_t* data, std::size_t size, boost::gregorian::date& date)
{
    if (data == nullptr || size < kMinFileBytes)
        return false;
    const unsigned year = (unsigned(data[6]) << 8) | data[7];
    return makeDate(year, data[8], data[9], date);
}

bool readAgeDate(const uint8_t* age, boost::gregorian::date& date)
{
    if (age == nullptr || age[0] == 0)
        return false;
    const unsigned year = unsigned(age[1]) | (unsigned(age[2]) << 8);
    return makeDate(year, age[3], age[4], date);
}

bool isValidFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    uint8_t head[kMinFileBytes];
    in.read(reinterpret_cast<char*>(head), sizeof head);
    // A file shorter than kMinFileBytes fails here, before any date is read.
    if (in.gcount() != static_cast<std::streamsize>(sizeof head))
        return false;
    boost::gregorian::date date;
    return readFileDate(head, sizeof head, date);
}

std::vector<uint8_t> deviceImage(const std::vector<uint8_t>& file)
{
    const uint32_t length = static_cast<uint32_t>(file.size());
    std::vector<uint8_t> image;
    image.reserve(file.size() + 4);
    // Low byte first: a 300-byte file (0x12C) gets the prefix 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        image.push_back(static_cast<uint8_t>(length >> shift));
    image.insert(image.end(), file.begin(), file.end());
    return image;
}

} // namespace SatelliteFile
} // namespace Tarvo

#include "Tarvo/Storage/LogLibraryDetail.h"

#include "Tarvo/Common/Logging.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;
namespace bpt = boost::posix_time;

namespace Tarvo {
namespace LibraryDetail {

std::string timeToText(const bpt::ptime& time, bool withFraction)
{
    if (time.is_special())
        return bpt::to_simple_string(time);
    bpt::ptime t = time;
    const int64_t ticksPerMs = bpt::time_duration::ticks_per_second() / 1000;
    const int64_t fraction = t.time_of_day().fractional_seconds();
    const bool showFraction = withFraction && fraction != 0;
    if (showFraction) {
        // Round to the nearest millisecond; a carry moves into the seconds.
        const int64_t roundedMs = (fraction + ticksPerMs / 2) / ticksPerMs;
        t = t - bpt::time_duration(0, 0, 0, fraction) + bpt::milliseconds(roundedMs);
    }
    const auto date = t.date();
    const auto tod = t.time_of_day();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d",
                  static_cast<int>(date.year()), static_cast<int>(date.month()),
                  static_cast<int>(date.day()), static_cast<int>(tod.hours()),
                  static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()));
    std::string text = buffer;
    if (showFraction) {
        std::snprintf(buffer, sizeof buffer, ".%03d",
                      static_cast<int>(tod.fractional_seconds() / ticksPerMs));
        text += buffer;
    }
    return text;
}

namespace {

bool allDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!std::isdigit(c))
            return false;
    return true;
}

[[noreturn]] void notATime(const std::string& text)
{
    throw std::invalid_argument("not a time text: \"" + text + "\"");
}

} // namespace

bpt::ptime textToTime(const std::string& text)
{
    const auto t = text.find('T');
    const std::string datePart = text.substr(0, t);
    const std::string timePart = t == std::string::npos ? std::string() : text.substr(t + 1);
    if (datePart.size() != 10 || datePart[4] != '-' || datePart[7] != '-' ||
        !allDigits(datePart.substr(0, 4)) || !allDigits(datePart.substr(5, 2)) ||
        !allDigits(datePart.substr(8, 2)))
        notATime(text);
    // The date's own constructor refuses month 13 or day 32.
    const boost::gregorian::date date(std::stoi(datePart.substr(0, 4)),
                                      std::stoi(datePart.substr(5, 2)),
                                      std::stoi(datePart.substr(8, 2)));
    if (t == std::string::npos)
        return bpt::ptime(date);

    const auto dot = timePart.find('.');
    const std::string hms = timePart.substr(0, dot);
    if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':' || !allDigits(hms.substr(0, 2)) ||
        !allDigits(hms.substr(3, 2)) || !allDigits(hms.substr(6, 2)))
        notATime(text);
    const int h = std::stoi(hms.substr(0, 2));
    const int m = std::stoi(hms.substr(3, 2));
    const int s = std::stoi(hms.substr(6, 2));
    if (h > 23 || m > 59 || s > 59)
        notATime(text);
    int64_t micros = 0;
    if (dot != std::string::npos) {
        std::string frac = timePart.substr(dot + 1);
        if (!allDigits(frac))
            notATime(text);
        frac = (frac + "000000").substr(0, 6);
        micros = std::stoll(frac);
    }
    return bpt::ptime(date, bpt::hours(h) + bpt::minutes(m) + bpt::seconds(s) +
                                bpt::microseconds(micros));
}

bpt::ptime localNow() { return bpt::second_clock::local_time(); }
bpt::ptime utcNow() { return bpt::second_clock::universal_time(); }

bool isXmlName(const std::string& key)
{
    if (key.empty())
        return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        const bool start = std::isalpha(c) || c == '_' || c == ':' || c >= 0x80;
        const bool rest = start || std::isdigit(c) || c == '-' || c == '.';
        if (!(i == 0 ? start : rest))
            return false;
    }
    return true;
}

bool isXmlPath(const std::string& path)
{
    std::size_t begin = 0;
    while (true) {
        const auto dot = path.find('.', begin);
        if (!isXmlName(path.substr(begin, dot - begin)))
            return false;
        if (dot == std::string::npos)
            return true;
        begin = dot + 1;
    }
}

std::string cutAtNul(const std::string& text)
{
    const auto nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

void sanitizeForIndex(pt::ptree& tree, const char* context)
{
    tree.data() = cutAtNul(tree.data());
    for (auto it = tree.begin(); it != tree.end();) {
        const std::string& key = it->first;
        const bool special = key == "<xmlattr>" || key == "<xmlcomment>" || key == "<xmltext>";
        if (!special && !isXmlName(key)) {
            TLOG_ERROR("LogLibrary::%s: dropped key \"%s\" that cannot be stored",
                       context, cutAtNul(key).c_str());
            it = tree.erase(it);
            continue;
        }
        sanitizeForIndex(it->second, context);
        ++it;
    }
}

std::string treeToXml(const pt::ptree& tree)
{
    std::ostringstream out;
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    return out.str();
}

void xmlToTree(const std::string& text, pt::ptree& out)
{
    std::istringstream in(text);
    pt::read_xml(in, out, pt::xml_parser::trim_whitespace);
}

bool readWholeFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return false;
    out = buffer.str();
    return true;
}

} // namespace LibraryDetail
} // namespace Tarvo

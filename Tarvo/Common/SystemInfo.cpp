// Machine facts for the log header, read from the Linux system files: the
// DMI product name, the OS release file and the processor list, with uname
// where a file says nothing.
#include "Tarvo/Common/Logging.h"

#include <sys/utsname.h>

#include <fstream>
#include <string>

namespace {

std::string trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The header is one line: a stray control character from a file must not
// split it.
std::string oneLine(const std::string& text)
{
    std::string out = trim(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return out;
}

bool readFirstLine(const std::string& path, std::string& line)
{
    std::ifstream in(path);
    return in && std::getline(in, line);
}

// Value of `key` in a "key=value" file such as os-release; quotes around the
// value are dropped.
bool readAssignment(const std::string& path, const std::string& key, std::string& value)
{
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        std::string v = trim(line.substr(key.size() + 1));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        value = v;
        return true;
    }
    return false;
}

// Value of the first "key<blanks>: value" line, as in /proc/cpuinfo.
bool readColonField(const std::string& path, const std::string& key, std::string& value)
{
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || trim(line.substr(0, colon)) != key)
            continue;
        value = trim(line.substr(colon + 1));
        return true;
    }
    return false;
}

} // namespace

namespace Tarvo {

void getSystemInfoFrom(const std::string& root, std::string& model, std::string& osVersion,
                       std::string& cpu)
{
    std::string text;
    if (readFirstLine(root + "/sys/class/dmi/id/product_name", text) && !trim(text).empty())
        model = oneLine(text);

    struct utsname names {};
    const bool haveUname = ::uname(&names) == 0;

    if (readAssignment(root + "/etc/os-release", "PRETTY_NAME", text) && !text.empty())
        osVersion = oneLine(text);
    else if (haveUname)
        osVersion = oneLine(std::string(names.sysname) + " " + names.release);

    if (readColonField(root + "/proc/cpuinfo", "model name", text) && !text.empty())
        cpu = oneLine(text);
    else if (haveUname)
        cpu = oneLine(names.machine);
}

void getSystemInfo(std::string& model, std::string& osVersion, std::string& cpu)
{
    getSystemInfoFrom("", model, osVersion, cpu);
}

} // namespace Tarvo

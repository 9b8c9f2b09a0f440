#pragma once

// The cases the matrix has shown breaking a rule whose mend has not landed
// yet (open_faults.txt beside this file, a case's full name a line, "#"
// lines are remarks). Such a case is still run and judged: the table counts
// it as open and names it, and a case of the list that keeps every rule is
// named as mended so that the list only shrinks. Any other case that breaks
// a rule fails the matrix.

#include <fstream>
#include <set>
#include <string>

namespace FaultMatrix {

// The names a list file beside this header holds, a name a line; "#"
// lines are remarks, and with `inlineRemarks` so is what follows " #".
inline std::set<std::string> namesListed(const char* file, bool inlineRemarks = false)
{
    std::set<std::string> names;
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/tests/FaultMatrix/" + file);
    for (std::string line; std::getline(in, line);) {
        const std::size_t remark = inlineRemarks ? line.find(" #") : std::string::npos;
        if (remark != std::string::npos)
            line = line.substr(0, remark);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty() && line[0] != '#')
            names.insert(line);
    }
    return names;
}

inline const std::set<std::string>& openFaults()
{
    static const std::set<std::string> open = namesListed("open_faults.txt");
    return open;
}

inline bool isOpenFault(const std::string& name)
{
    return openFaults().count(name) != 0;
}

// Cases the CI sample runs whatever its turn (sample_rows.txt beside this
// file, "<family>: <case>" a line as the matrix prints them): each is the
// row of a mend that the turning sample would not reach, so that putting
// the old code back fails CI.
inline bool isSampleRow(const std::string& family, const std::string& name)
{
    static const std::set<std::string> rows = namesListed("sample_rows.txt");
    return rows.count(family + ": " + name) != 0;
}

// TARVO_FAULT_MATRIX_STRICT=1 fails open cases too (what the list holds
// back shows at once).
inline bool strictMatrix()
{
    const char* strict = std::getenv("TARVO_FAULT_MATRIX_STRICT");
    return strict != nullptr && std::string(strict) == "1";
}

} // namespace FaultMatrix

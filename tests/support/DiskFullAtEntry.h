#pragma once

// The disk fills up as a log is entered into the library: the entry's own
// file is written, its log document and every file after it cannot be (no
// file may grow beyond a byte), until release().

#include "Tarvo/Storage/LogLibraryDetail.h"

#include <boost/property_tree/ptree.hpp>
#include <sys/resource.h>

#include <csignal>

namespace TestSupport {

class DiskFullAtEntry {
public:
    DiskFullAtEntry()
    {
        getrlimit(RLIMIT_FSIZE, &s_before);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        Tarvo::LibraryDetail::setEntryObserverForTesting(&fill);
    }
    ~DiskFullAtEntry() { release(); }
    DiskFullAtEntry(const DiskFullAtEntry&) = delete;
    DiskFullAtEntry& operator=(const DiskFullAtEntry&) = delete;
    void release()
    {
        if (m_released)
            return;
        m_released = true;
        Tarvo::LibraryDetail::setEntryObserverForTesting(nullptr);
        setrlimit(RLIMIT_FSIZE, &s_before);
        std::signal(SIGXFSZ, m_signal);
    }

private:
    static void fill(const boost::property_tree::ptree&, const boost::property_tree::ptree&)
    {
        rlimit full = s_before;
        full.rlim_cur = 1;
        setrlimit(RLIMIT_FSIZE, &full);
    }
    static inline rlimit s_before{};
    void (*m_signal)(int) = SIG_DFL;
    bool m_released = false;
};

} // namespace TestSupport

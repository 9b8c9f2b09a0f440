#pragma once

#include "Tarvo/Vuduzudad/Port/WakeSignal.h"

#include <mutex>
#include <string>
#include <vector>

namespace Vuduzudad {

// Finds the serial devices a dive-computer cable can be: the ttys under
// /sys/class/tty that hang below a USB device (USB serial adapters, CDC-ACM
// devices). The motherboard's ttyS ports, which Linux lists whether or not
// anything is wired to them, virtual consoles and Bluetooth serial links are
// left out.
//
// Listing never throws: an unreadable directory is logged and the devices
// found so far are returned, so one odd sysfs entry cannot stop discovery.
class SerialPortLister {
public:
    // `sysfsRoot` is where sysfs is mounted and `devDir` where the device
    // nodes live; tests point both into a temporary tree.
    explicit SerialPortLister(std::string sysfsRoot = "/sys", std::string devDir = "/dev");
    SerialPortLister(const SerialPortLister& other);
    SerialPortLister& operator=(const SerialPortLister&) = delete;

    // Device paths to list after the system's own, in this order. Tests put
    // pseudo-terminal slaves here. Safe while another thread lists; wakes
    // a discovery that sleeps on extraPathsChanged().
    void setExtraPaths(std::vector<std::string> paths);
    // Notified at every setExtraPaths (a copy of a lister has its own).
    WakeSignal& extraPathsChanged() { return m_extraChanged; }

    // Device paths in enumeration order: the system's devices sorted by name,
    // then the extra paths.
    std::vector<std::string> findSerialPorts() const;
    // The two parts of that: the system's devices, read from sysfs, and the
    // extra paths.
    std::vector<std::string> findSystemPorts() const;
    std::vector<std::string> extraPaths() const;

    // Where the device nodes live.
    const std::string& deviceDirectory() const { return m_devDir; }

private:
    std::string m_sysfsRoot;
    std::string m_devDir;
    mutable std::mutex m_extraLock; // guards m_extraPaths: set and listed on different threads
    std::vector<std::string> m_extraPaths;
    WakeSignal m_extraChanged;
};

} // namespace Vuduzudad

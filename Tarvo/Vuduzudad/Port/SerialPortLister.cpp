#include "Tarvo/Vuduzudad/Port/SerialPortLister.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace Vuduzudad {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Name of the object a sysfs link (subsystem, driver) points at, or "".
std::string linkName(const fs::path& link)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

enum class Ancestry { NONE, USB, BLUETOOTH };

// Walks from the tty's device up through its parents in the device tree.
// A Bluetooth controller anywhere above wins over the USB bus it sits on.
Ancestry classify(const fs::path& device, const fs::path& devicesRoot)
{
    Ancestry found = Ancestry::NONE;
    for (fs::path dir = device; !dir.empty() && dir != devicesRoot && dir != dir.parent_path();
         dir = dir.parent_path()) {
        const std::string subsystem = linkName(dir / "subsystem");
        const std::string driver = lower(linkName(dir / "driver"));
        if (subsystem == "bluetooth" || driver.find("bluetooth") != std::string::npos ||
            driver == "btusb")
            return Ancestry::BLUETOOTH;
        if (subsystem == "usb")
            found = Ancestry::USB;
    }
    return found;
}

// True when a class link points into the device tree's "virtual" branch
// ("../../devices/virtual/tty/tty0"): such a tty has no parent device.
bool pointsAtVirtualDevice(const fs::path& target)
{
    bool afterDevices = false;
    for (const auto& part : target) {
        if (afterDevices && part == "virtual")
            return true;
        afterDevices = part == "devices";
    }
    return false;
}

} // namespace

SerialPortLister::SerialPortLister(std::string sysfsRoot, std::string devDir)
    : m_sysfsRoot(std::move(sysfsRoot)), m_devDir(std::move(devDir))
{
}

std::vector<std::string> SerialPortLister::findSerialPorts() const
{
    std::vector<std::string> paths = findSystemPorts();
    const std::vector<std::string> extra = extraPaths();
    paths.insert(paths.end(), extra.begin(), extra.end());
    return paths;
}

std::vector<std::string> SerialPortLister::extraPaths() const
{
    std::lock_guard<std::mutex> guard(m_extraLock);
    return m_extraPaths;
}

std::vector<std::string> SerialPortLister::findSystemPorts() const
{
    std::vector<std::string> names;
    const fs::path classDir = fs::path(m_sysfsRoot) / "class" / "tty";
    std::error_code ec;
    fs::path devicesRoot = fs::weakly_canonical(fs::path(m_sysfsRoot) / "devices", ec);
    if (ec)
        devicesRoot = fs::path(m_sysfsRoot) / "devices";

    fs::directory_iterator it(classDir, ec);
    if (ec)
        TLOG_ERROR("SerialPortLister: cannot list %s: %s", classDir.c_str(), ec.message().c_str());
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("rfcomm", 0) == 0)
            continue;
        // Virtual terminals have no device behind them. Their class link
        // says so in one read, where resolving "device" walks every part of
        // the path; most entries of a machine are virtual, and the list is
        // read again every 30 s with a device connected.
        std::error_code linkError;
        const fs::path classTarget = fs::read_symlink(it->path(), linkError);
        if (!linkError && pointsAtVirtualDevice(classTarget))
            continue;
        linkError.clear();
        const fs::path device = fs::canonical(it->path() / "device", linkError);
        if (linkError)
            continue;
        if (classify(device, devicesRoot) == Ancestry::USB)
            names.push_back(name);
    }
    if (ec)
        TLOG_ERROR("SerialPortLister: listing %s stopped: %s", classDir.c_str(),
                   ec.message().c_str());

    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const auto& name : names)
        paths.push_back((fs::path(m_devDir) / name).string());
    return paths;
}

SerialPortLister::SerialPortLister(const SerialPortLister& other)
    : m_sysfsRoot(other.m_sysfsRoot), m_devDir(other.m_devDir)
{
    std::lock_guard<std::mutex> guard(other.m_extraLock);
    m_extraPaths = other.m_extraPaths;
}

void SerialPortLister::setExtraPaths(std::vector<std::string> paths)
{
    {
        std::lock_guard<std::mutex> guard(m_extraLock);
        m_extraPaths = std::move(paths);
    }
    m_extraChanged.notify();
}

} // namespace Vuduzudad

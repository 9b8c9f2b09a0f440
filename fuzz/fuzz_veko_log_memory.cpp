// The GPS pod's log memory as it arrives from the device: the external
// flash image, whose log area (at the device's offset, of its size) holds a
// FAT volume, whose "CVPMEM.DAT" is read whole and parsed as the PMEM memory
// (DravikDevice::loadExerciseLogsDump). Whatever the image holds, the load
// ends with logs or Tarvo::DeviceException and nothing else, never reads
// outside the image, and gives no more logs than the ring can hold slices.
//
// Input: byte 0 chooses the form, the rest is
//   0: the log area as it lies (a volume of any bytes);
//   1: the PMEM memory from the ring's table on: "CVPMEM.DAT" holds erased
//      memory up to the table and then these bytes, on a sound volume;
//   2: as 1, after two bytes (an offset into the volume's first 64 KiB),
//      one byte (a count) and that many bytes that overwrite the volume
//      there once the file is written: damaged boot sector, tables or
//      directory.
#include "DravikFuzzSupport.h"

#include "FuzzTarget.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/Dravik/Veko/VekoDevice.h"
#include "Tarvo/Filesystem/Fat/Fat.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fuzz_veko_log_memory {
namespace {

// The pod's external flash and log area, with the shipped definition.
class PodDevice : public DravikDevice {
public:
    PodDevice() { setLogAreaSize(VekoDevice::kLogAreaSize); }
    uint32_t getExtFlashSize() override { return VekoDevice::kExtFlashSize; }
};

PodDevice& device()
{
    static PodDevice* pod = [] {
        DravikFuzz::quietLogs();
        auto* made = new PodDevice;
        made->setModel("Veko");
        DravikFuzz::Tree options;
        options.put_child("log", DravikFuzz::shippedLogDefinition("Veko"));
        made->setOptions(options);
        return made;
    }();
    return *pod;
}

// A sound volume over the log area whose log file is erased memory up to
// the ring's table and then `pmem`.
bool soundVolume(std::vector<uint8_t>& area, const uint8_t* pmem, std::size_t size)
{
    Tarvo::FatFS volume(area.data(), area.size());
    if (!volume.format())
        std::abort();
    auto file = volume.create(DravikDevice::kDumpFileName);
    if (!file)
        std::abort();
    std::vector<uint8_t> content(DravikDevice::kDumpLogAreaStart, 0xFF);
    content.insert(content.end(), pmem, pmem + std::min<std::size_t>(size, DravikDevice::kDumpLogAreaLength));
    std::size_t written = 0;
    while (written < content.size()) {
        const uint32_t piece = uint32_t(std::min<std::size_t>(content.size() - written, 65536));
        if (file->write(content.data() + written, piece) != piece)
            return false;
        written += piece;
    }
    file->close();
    return true;
}

} // namespace

TARVO_FUZZ_TARGET(veko_log_memory)
{
    if (size < 1)
        return 0;
    PodDevice& pod = device();
    const uint8_t form = data[0] % 3;
    const uint8_t* rest = data + 1;
    std::size_t left = size - 1;

    static std::vector<uint8_t> area;
    if (form == 0) {
        if (pod.setExtFlash(rest, uint32_t(std::min<std::size_t>(left, VekoDevice::kLogAreaSize))) !=
            DEVICE_RESULT_OK)
            std::abort();
    } else {
        std::size_t damageAt = 0;
        std::vector<uint8_t> damage;
        if (form == 2) {
            if (left < 3)
                return 0;
            damageAt = std::size_t(rest[0]) | (std::size_t(rest[1]) << 8);
            const std::size_t count = std::min<std::size_t>(rest[2], left - 3);
            damage.assign(rest + 3, rest + 3 + count);
            rest += 3 + count;
            left -= 3 + count;
        }
        area.assign(VekoDevice::kLogAreaSize, 0);
        if (!soundVolume(area, rest, left))
            std::abort(); // the whole memory fits the pod's volume
        std::copy(damage.begin(), damage.end(), area.begin() + long(damageAt));
        if (pod.setExtFlash(area.data(), uint32_t(area.size())) != DEVICE_RESULT_OK)
            std::abort();
    }

    DravikFuzz::Tree logs;
    try {
        pod.loadExerciseLogsDump(logs);
    } catch (const Tarvo::DeviceException&) {
    }
    for (const auto& child : logs)
        if (child.first != "log")
            std::abort();
    // Every slice takes at least its header and its end mark.
    if (logs.size() > DravikDevice::kDumpLogAreaLength / 14 + 1)
        std::abort();
    return 0;
}
} // namespace fuzz_veko_log_memory

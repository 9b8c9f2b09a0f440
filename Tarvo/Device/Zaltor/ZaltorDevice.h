#pragma once

#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/Tasks/DizFileTasks.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DeviceInfoCache;

namespace Tarvo {
class FatFS;
}

// The DIZ dive computer whose logs are files in a file system on the device.
// A load walks three log directories over the DIZ file commands, decodes
// every log file the log library does not hold yet (each file is a binary
// markup message that carries its own descriptors) and stores it in the
// library as a markup file. The settings travel as one binary markup record
// coded with the descriptors the device supplies; only a firmware update's
// backup and restore read and write them. The device tree is never saved.
//
// Files and listings come from the device, or from a FAT image file once one
// is set with setImageFile.
//
// Every name, listing, size and file content is device input: stored names
// pass the safe-name function and never overwrite another file, a file
// larger than the device's own external flash is refused, and one bad file
// is skipped without ending the walk.
//
// Threads: every operation runs on its caller's thread (the sync engine's
// worker for the load, a firmware update's thread for the settings); an
// operation of several DIZ tasks holds the device's exchange lock across
// them. The log library serialises its own operations.
class ZaltorDevice : public DizEndDevice {
public:
    static constexpr uint32_t kRamSize = 131072;
    static constexpr uint32_t kFlashSize = 1048576;
    static constexpr uint32_t kExtFlashSize = 67108864;
    static constexpr uint32_t kEepromSize = 131072;
    // Bytes of a file command's request ahead of the data of a piece.
    static constexpr uint32_t kFilePieceOverhead = 8;

    // The file that counts the device's files; never a log.
    static constexpr const char* kFileCountName = "FILECNT.DAT";
    // Type bit of a directory entry that is no file to read.
    static constexpr uint32_t kSkipTypeBit = 2;
    static constexpr uint32_t kImageFileType = 1;
    static constexpr uint32_t kImageDirectoryType = 2;

    static constexpr const char* kEventLogDirectory = "0:/zaevlog";
    static constexpr const char* kRndLogDirectory = "0:/rndlogs";
    static constexpr const char* kDiveLogDirectory = "0:/dives";
    static constexpr const char* kSettingsPath = "zml.DeviceSettings";
    static constexpr const char* kPlansPath = "zml.Plans";

    using DirEntry = Task::DIZ::DirectoryRead::DirEntry;

    // The create function registered under "Zaltor".
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                             DeviceInfoCache& cache);
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host);

    explicit ZaltorDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host);
    ZaltorDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    ZaltorDevice(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host);
    ~ZaltorDevice() override;

    // ---- EndDevice ----------------------------------------------------------------
    bool isValid() override { return true; }
    std::string getClassName() override { return "ZaltorDevice"; }
    std::string getDeviceFamily() override { return "Zaltor"; }
    DeviceResult readRam(uint32_t, uint8_t*, uint32_t) override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult readFlash(uint32_t, uint8_t*, uint32_t) override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    // Keeps a private copy of the bytes; nothing reads it.
    DeviceResult setExtFlash(const uint8_t* data, uint32_t length) override;
    uint32_t getRamSize() override { return kRamSize; }
    uint32_t getFlashSize() override { return kFlashSize; }
    uint32_t getExtFlashSize() override { return kExtFlashSize; }
    uint32_t getEepromSize() override { return kEepromSize; }
    // Descriptors (17/4) and settings (17/0) decoded with a fresh codec; the
    // decoded "zml" replaces the tree's when it holds "zml.DeviceSettings".
    DeviceResult loadSettings(Tree& tree) override;
    // The whole tree encoded with the device's descriptors and written (17/1)
    // when it holds "zml.DeviceSettings" (else "zml.Plans"); neither: OK and
    // nothing written. A tree that does not encode: NOT_VALID_DATA.
    DeviceResult saveSettings(const Tree& tree) override;
    // The three log directories; ERROR only when all three fail. A directory
    // that fails alone, and each file with content that could not be read,
    // decoded or stored, counts in logsLeftOut().
    DeviceResult loadDevice() override;
    DeviceResult loadEventLogs() override;
    DeviceResult loadRndLogs() override;
    DeviceResult loadDiveLogs() override;
    DeviceResult saveDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }

    // ---- Zaltor operations ---------------------------------------------------------
    // Reads files and listings from the FAT image file `name` from now on;
    // an empty name goes back to the device and gives false.
    virtual bool setImageFile(const std::string& name);
    // The whole file. A file larger than the external flash is refused. A
    // device lost at the file's close gives DEVICE_RESULT_DEVICE_LOST with
    // the file read whole in `buffer`.
    DeviceResult loadFile(const std::string& name, std::vector<uint8_t>& buffer);
    DeviceResult saveFile(const std::string& name, const uint8_t* data, uint32_t size);
    // The size the device gives for a file, without reading it.
    DeviceResult fileSize(const std::string& name, uint32_t& size);
    // Opens the file once. When its size is that of one of `marks`
    // (fileMarkOf) and the parts that mark covers read the same, `matched`
    // is that mark's index, `buffer` stays empty and nothing more is read;
    // otherwise the file is read whole into `buffer`, as loadFile does.
    DeviceResult loadFileUnlessMarked(const std::string& name, const std::vector<std::string>& marks,
                                      std::vector<uint8_t>& buffer, std::optional<std::size_t>& matched);
    // System reset (2/0).
    DeviceResult resetDevice();
    // On a failed listing `entries` holds what the listing named before it
    // failed.
    DeviceResult getDirectoryEntries(const std::string& path, std::vector<DirEntry>& entries);
    // True when a log of this device in the library came from a device file
    // of that name (letter case not regarded), of any log type.
    bool isLogRead(const std::string& deviceFileName);
    // The same for the directory of `logType` ("event", "rnd", "dive"): a
    // file of the same name in another directory is another log.
    bool isLogRead(const std::string& deviceFileName, const std::string& logType);
    // Reads the new log files of one directory into the library. logType is
    // "event", "rnd" or "dive". A file is known by its content alone: a
    // device may give a stored log's name, and its size, to a new one. A
    // file that matches the mark (fileMarkOf) of a stored log of the type
    // read whole under its name is known by that; any other is read whole,
    // and one whose content key (Tarvo::kContentKey) a stored log of the
    // type has is not decoded again (its entry learns the file's mark). A
    // link lost ends the walk at the file it was lost at.
    DeviceResult processLogDirectory(const std::string& path, const std::string& logType);
    // Kept with each stored log: the size of the device file it was read from.
    static constexpr const char* kDeviceFileSizeKey = "DeviceFileSize";
    // Kept with each stored log: its device file's mark (fileMarkOf).
    static constexpr const char* kDeviceFileMarkKey = "DeviceFileMark";
    // Bytes of each of the two parts a mark covers.
    static constexpr uint32_t kMarkSpan = 128;
    // What tells, without reading it whole, that a device file still holds
    // the bytes it was read whole with: its size, and the SHA-256 of two
    // parts of it, the first kMarkSpan bytes of the log's own data (where
    // its header record lies, behind the descriptors that every log of a
    // firmware shares) and its last kMarkSpan bytes. As text
    // "<size>:<data offset>:<digest>", so that the parts are found again
    // whatever the link's packet size. Empty when the bytes are no markup
    // message.
    static std::string fileMarkOf(const std::vector<uint8_t>& bytes);
    // A mark's size, data offset and digest; false for text that is none.
    struct FileMark {
        uint32_t size = 0;
        uint32_t dataOffset = 0;
        std::string digest;
    };
    static bool parseFileMark(const std::string& text, FileMark& mark);
    // The two parts a mark of a file of `size` with its data at `dataOffset`
    // covers, as [begin, end) ranges; the second may be empty.
    static std::pair<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> markedParts(uint32_t size,
                                                                                              uint32_t dataOffset);
    // The content key of a device file's bytes.
    static std::string contentKeyOf(const std::vector<uint8_t>& bytes);

    // The markup root element of a log type; "" for another type.
    static std::string rootElementOf(const std::string& logType);
    // The stored file name of a log: type, serial, the device name without
    // its extension and the time to the second with '_' for ':', then
    // ".zml". Serial and
    // device name are made safe file-name text. Empty when the device name
    // has no '.'.
    static std::string storedLogName(const std::string& logType, const std::string& serial,
                                     const std::string& deviceFileName, const std::string& logTime);

private:
    // Writes the decoded log to the library's directory under a name no
    // other file holds, as the file of `entry` (its "Filename" is set to
    // that name), through the library, which notes the entry first; the
    // path written, or "" on failure.
    // The log as the XML text it is stored as; "" (with an ERROR line) when
    // it cannot be written.
    static std::string logText(const std::string& name, const Tree& log);
    std::string storeLogFile(const std::string& name, const std::string& text, const Tree& identity, Tree& entry);
    void reportProgress(float fraction);
    // The key of the library's log of this device and of `logType` by its
    // LogTime (`dateTime` as the log gives it or `logTime` as re-formatted,
    // or either with "#" and a number) that an earlier version stored
    // without its content key and that holds this log: an entry stored
    // without its device name, one whose stored file holds `text`, or one
    // whose file is gone that was read from a file of the name
    // `deviceFileName`. Empty when there is none.
    std::string storedLogAt(const std::string& logType, const std::string& dateTime, const std::string& logTime,
                            const std::string& text, const std::string& deviceFileName);
    // Whether the library holds a log of this device starting at `logTime`
    // (or a later one of that time) stored as `fileName`.
    bool hasLogFile(const std::string& logTime, const std::string& fileName);
    DeviceResult encodeAndWrite(const Tree& tree, BZML::ZmlParser& parser, const char* what);
    // Opens a file for reading and gives its size, then, with a buffer, its
    // whole content (loadFile) unless one of `marks` matches it; closes it
    // again.
    DeviceResult openFile(const std::string& name, uint32_t& size, std::vector<uint8_t>* buffer,
                          const std::vector<std::string>& marks = {}, std::optional<std::size_t>* matched = nullptr);

    std::string m_imageFile;
    std::unique_ptr<Tarvo::FatFS> m_volume;
    std::vector<uint8_t> m_extFlashCopy;
};

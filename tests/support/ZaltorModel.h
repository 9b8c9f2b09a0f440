#pragma once

// The file-system dive computer on the DIZ simulator, beside the identity
// script. Its files lie in a FAT volume made by the system's own FAT module
// ("zaevlog", "rndlogs", "dives", each with a "FILECNT.DAT"), served over the
// FILE class (16): open, size, reads from where the last one or a seek
// left off, sequential writes, close, directory open, read, close; a path
// the volume lacks answers FAILED. Log files are binary markup messages
// that carry their own descriptors, made by the real encoder. The settings
// record is answered on 17/4 and 17/0 and taken on 17/1 (the markup
// script's readers and writer).
//
// Fault knobs: a test's own listing for a directory (any names and types),
// a size answer of its own, a read that fails after a number of pieces, a
// listing that fails after a number of replies, seeks refused.

#include "Tarvo/Filesystem/Fat/Fat.h"
#include "support/DizMarkupScript.h"
#include "support/DizSimulator.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class ZaltorModel {
public:
    using Bytes = std::vector<uint8_t>;
    using Tree = boost::property_tree::ptree;
    using DirEntry = DizMarkupScript::DirEntry;

    static constexpr uint64_t kVolumeSize = 4u * 1024u * 1024u;

    explicit ZaltorModel(DizSimulator& simulator);
    ~ZaltorModel();

    // A log message as the device writes it: its own descriptors (header
    // date and time, serial number, a depth and a sample list under the root
    // element), then the data. Fields left empty are left out.
    static Bytes logFile(const std::string& root, const std::string& serial, const std::string& dateTime,
                         unsigned maxDepthCm = 1830, unsigned samples = 3);
    // The root element of a directory's logs.
    static std::string rootOf(const std::string& directory);

    // Adds a log file to a directory ("dives", "rndlogs", "zaevlog").
    void addLog(const std::string& directory, const std::string& name, const std::string& serial,
                const std::string& dateTime, unsigned samples = 3);
    // Any bytes at any path of the volume ("dives/0001.LOG").
    void putFile(const std::string& path, const Bytes& bytes);
    Bytes file(const std::string& path) const;
    bool hasFile(const std::string& path) const;
    void removeDirectory(const std::string& directory);

    // The listing of a directory path as the host asks for it ("0:/dives"),
    // in place of the volume's.
    void setListing(const std::string& path, const std::vector<DirEntry>& entries);
    // Entries a listing reply carries (2 unless set; a large directory
    // needs more to stay within the host's bound on replies).
    void setListingEntriesPerReply(std::size_t entries);
    // The size the device claims for a file, in place of its own.
    void claimSize(const std::string& path, uint32_t size);
    // A name the FAT volume cannot hold ("A.B.LOG"): opens of the host path
    // open the volume's file instead.
    void aliasFile(const std::string& hostPath, const std::string& volumePath);
    // The first open of that file for reading is answered, then the link
    // closes at the host's next message, as a device unplugged mid-read.
    void unplugAfterOpen(const std::string& path);
    // The first read of that file is answered to its last byte, then the
    // link closes at the host's next message (the file's close).
    void unplugAtCloseOf(const std::string& path);
    // Reads of that file fail (FAILED) from the given piece on (from 0).
    void failReadsFrom(const std::string& path, unsigned piece);
    // Seeks answer FAILED, as on a device that has none.
    void refuseSeeks(bool refuse);
    // Listings of that directory path fail (FAILED) from the given reply on
    // (from 0; two entries a reply).
    void failListingFrom(const std::string& path, unsigned reply);

    // Settings descriptors and settings (encoded with them).
    static Bytes settingsDescriptors();
    void setSettings(const Tree& settings);
    // The last settings write (17/1) decoded with the descriptors.
    DizMarkupScript::Write writtenSettings() const;

    // Opens of files for reading, closes of files.
    std::size_t fileReads() const;
    std::size_t fileCloses() const;
    // Opens of files for reading whose content was then read (an open that
    // only asked the size is not counted).
    std::size_t fileContentReads() const;
    // Opens of files for reading that read every byte of the file (by the
    // next open or close).
    std::size_t fileWholeReads() const;
    // Seeks within files open for reading.
    std::size_t fileSeeks() const;

    // The volume as an image file (for the image path of the device).
    bool saveImage(const std::string& path) const;

    DizMarkupScript& markup() { return *m_markup; }

private:
    struct State;
    DizSimulator& m_simulator;
    std::unique_ptr<DizMarkupScript> m_markup;
    std::shared_ptr<State> m_state;
};

} // namespace TestSupport

#pragma once

// The markup, settings, point-of-interest, binary-area, waypoint and file
// side of a scripted wrist computer, installed as responders on a
// DizSimulator beside DizDeviceScript:
// - continuation readers (path descriptors 18/2, settings descriptors 17/4,
//   path get 18/0, settings 17/0, points of interest 11/36, binary areas
//   11/33) answered in pieces of a settable size; a path get query is decoded
//   with the real codec and answered with the asked part of the content
//   tree, encoded by the real encoder;
// - writers (path set 18/1, settings save 17/1, points of interest save
//   11/37) reassembled by their offset words and decoded with the real codec;
// - waypoint amount 11/2;
// - an in-memory file system for the FILE class (16).
// Fault knobs: acknowledgements dropped by request index, a reader that
// never sets its last-piece flag; the simulator's own faults (duplicates,
// late and stale replies, error flags) apply on top.

#include "support/DizSimulator.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace TestSupport {

class DizMarkupScript {
public:
    using Bytes = std::vector<uint8_t>;
    using Tree = boost::property_tree::ptree;

    // A write as the device rebuilt it.
    struct Write {
        std::vector<uint32_t> offsetWords;
        std::vector<uint32_t> pieceSizes;  // bytes after the prefix
        std::vector<uint8_t> lastFlags;
        std::vector<uint8_t> firstFlags;   // stream writers only
        Bytes header;                      // the 8 header bytes of the prefix
        Bytes message;                     // header and rebuilt body
        bool complete = false;
        bool decoded = false;
        Tree tree;                         // decoded with the device's descriptors
        // Which whole write of the script this is (1, 2, ...): a write the
        // device refused leaves the one before it in place, and this tells
        // them apart where their bytes are the same.
        std::size_t sequence = 0;
    };

    struct DirEntry {
        uint32_t type = 1;
        std::string name;
    };

    explicit DizMarkupScript(DizSimulator& simulator);

    void setPathDescriptors(const Bytes& message);
    void setSettingsDescriptors(const Bytes& message);
    // What path get queries are answered from.
    void setContent(const Tree& content);
    // Encoded with the path descriptors and served on 17/0.
    void setSettingsMessage(const Bytes& message);
    void setPoisMessage(const Bytes& message);
    void setBinaryAreasMessage(const Bytes& message);
    void setWaypointAmount(uint16_t amount);
    // Message bytes per continuation reply (at most 1018).
    void setReplyPieceSize(std::size_t size);
    // Every reader reply carries this many bytes and never the last-piece
    // flag.
    void setNeverEndingReader(bool on);
    // Requests of (id, subId) counted from 0 whose acknowledgement is not
    // sent (the device took the piece; its answer was lost).
    void dropAcknowledgements(uint8_t id, uint8_t subId, std::set<int> indices);

    // The rebuilt write of a class and sub-id (the last one begun).
    Write write(uint8_t id, uint8_t subId) const;
    // What the settings read (17/0) serves now, decoded; empty when it does
    // not decode.
    Tree servedSettings() const;
    // Path get queries received, decoded as text paths ("zml.DeviceSettings").
    std::vector<std::string> queries() const;

    // ---- Path sets that change what the device serves -------------------------
    // Each observer runs, under the script's lock and in the order added, for
    // every path set (18/1) that decoded; it may change the content that path
    // get queries answer from (the Mirel log book takes its marks this way).
    // An observer must not call back into this script.
    using PathSetObserver = std::function<void(const Tree& written, Tree& content)>;
    void addPathSetObserver(PathSetObserver observer);
    // Changes the content under the script's lock.
    void editContent(const std::function<void(Tree&)>& edit);

    // File system.
    void setFile(const std::string& name, const Bytes& bytes);
    Bytes file(const std::string& name) const;
    bool hasFile(const std::string& name) const;
    void setDirectory(const std::string& path, const std::vector<DirEntry>& entries,
                      std::size_t entriesPerReply);

    // A descriptor message of the path descriptors below, also used by the
    // tests: query descriptors for "zml.DeviceSettings" (1) and "zml.Sounds"
    // (4); values zml.DeviceSettings.Name (2, utf8), .Volume (3, uint8),
    // zml.Sounds.Level (5, uint8), zml.DeviceSettings.Motto (6, utf8).
    static Bytes standardPathDescriptors();
    // The same values without the query descriptors.
    static Bytes settingsOnlyDescriptors();
    // A tree encoded with a descriptor message.
    static Bytes encode(const Bytes& descriptors, const Tree& tree, uint32_t maxChunk = 0);

    // ---- Content parts and stored path sets ----
    // Puts `part` at `path` of the content, leaving the rest as it is.
    void setContentPart(const std::string& path, const Tree& part);
    // From now on a complete path set (18/1) whose decoded tree holds `path`
    // stores that subtree at the same path of the content, as a device keeps
    // what it is told.
    void storePathSetsAt(const std::string& path);
    // From now on a complete points-of-interest write (11/37) that decodes
    // is what the POI read serves, with its count.
    void keepPoiWrites();
    // From now on a complete settings save (17/1) that decodes is what the
    // settings read serves.
    void keepSettingsWrites();

private:
    struct State;
    DizSimulator& m_simulator;
    std::shared_ptr<State> m_state;
};

} // namespace TestSupport

#pragma once

// The third-generation wrist computer ("Mirel") on a DizSimulator, built on
// the family model (DravikFamilyScript: PMEM memory with raw read 11/23 and
// raw write 11/22) and the markup model (DizMarkupScript: descriptors,
// settings, path get and set, POI read and write, area list). Make it after
// the DizDeviceScript that gives the identity. It adds:
// - the device's own serial number (11/30), or a raw answer a test sets;
// - descriptors from the fixture texts below, encoded by the real codec,
//   served as the device's path descriptors; settings and log-book markup
//   encoded with them;
// - points of interest: count (11/2), read (11/36), erase (11/4, counted;
//   the count drops to 0), write (11/37, reassembled and decoded by the
//   markup model);
// - binary data areas over the PMEM memory: the list (11/33) re-encoded
//   whenever a digest changes; each finalize (11/24 per area, 11/39 for a
//   list) recomputes the digest of what the last raw write run put at the
//   area's address. The list answer names the areas whose sent digest
//   differs from the recomputed one, unless a test sets the answer bytes;
//   a knob makes the device answer the list request NOT_SUPPORTED.
//
// Later work extends it (log book over exercises, satellite areas, update
// mode) by adding to State and installing further responders here. The log
// book over exercises is MirelLogBook (support/MirelLogBook.h).

#include "support/DizMarkupScript.h"
#include "support/DizSimulator.h"
#include "support/DravikFamilyScript.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

class MirelFamilyScript {
public:
    using Bytes = std::vector<uint8_t>;
    using Tree = boost::property_tree::ptree;

    struct Area {
        std::string name;
        uint32_t address = 0;
        uint32_t size = 0;
    };

    // One request of the list finalize, as the device read it.
    struct FinalizeItem {
        uint32_t address = 0;
        std::string digest; // 64 upper-case hex digits
    };

    explicit MirelFamilyScript(DizSimulator& simulator);
    ~MirelFamilyScript();

    // The descriptor message of the fixture texts (also for tests that
    // encode or decode themselves).
    static Bytes descriptors();
    // A tree encoded with descriptors().
    static Bytes encode(const Tree& tree, uint32_t maxChunk = 0);
    // SHA-256 as 64 upper-case hex digits (computed apart from the code
    // under test).
    static std::string sha256(const Bytes& bytes);

    // The serial the device reports; the answer carries it at payload 9.
    void setRealSerial(const std::string& serial);
    // The whole answer payload of the serial query, as it stands.
    void setRealSerialAnswer(const Bytes& payload);

    // "zml.DeviceSettings..." as the settings read serves it.
    void setSettings(const Tree& tree);
    // "zml.DeviceLogBook..." for path get queries.
    void setLogBook(const Tree& tree);
    // Each tree is one POI's fields.
    void setPois(const std::vector<Tree>& pois);
    // A point as the device keeps it (120 m up, type 5); flags 1 made on the
    // device, 2 deleted on it.
    static Tree point(const std::string& name, const std::string& time, double latitude, double longitude,
                      int flags);
    // POIs as a raw message (count set apart).
    void setPoisMessage(const Bytes& message, uint16_t count);
    int eraseCount() const;

    void setAreas(const std::vector<Area>& areas);
    // The device holds `content` in the area: the list gives its digest.
    void setAreaContent(const std::string& name, const Bytes& content);
    // A digest text as the device would list it (e.g. lower case).
    void setAreaDigest(const std::string& name, const std::string& digest);
    std::string areaDigest(const std::string& name) const;
    // The area list as served (also for tests that add fields).
    Tree areaList() const;
    // Serve this tree as the area list instead of the model's.
    void setAreaListOverride(std::optional<Tree> list);
    // The bytes at the area (its Size).
    Bytes areaBytes(const std::string& name) const;

    void setFinalizeArrayAnswer(std::optional<Bytes> payload);
    void setFinalizeArrayNotSupported(bool on);
    std::vector<std::vector<FinalizeItem>> finalizeArrayRequests() const;
    // Addresses of the per-area finalizes, with the digest text sent.
    std::vector<FinalizeItem> finalizeRequests() const;

    DravikFamilyScript& family() { return *m_family; }
    DizMarkupScript& markup() { return *m_markup; }

private:
    struct State;
    void publishAreas();
    DizSimulator& m_simulator;
    std::unique_ptr<DravikFamilyScript> m_family;
    std::unique_ptr<DizMarkupScript> m_markup;
    std::shared_ptr<State> m_state;
};

} // namespace TestSupport

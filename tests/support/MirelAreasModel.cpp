/*
 * Fills in the satellite, event-log, timeline and credential parts of a MirelFamilyScript's
 * device. The static members give the three area entries and the extra descriptor chunks that
 * MirelFamilyScript::descriptors() appends after its own. An instance keeps a reference to the
 * script and writes through it: memory goes through the family script and content parts through
 * the markup script.
 */
#include "support/MirelAreasModel.h"

#include "Markup/BzmlTestUtil.h"
#include "support/PMemRingImage.h"

namespace TestSupport {

namespace {

struct DescriptorText {
    uint16_t id;
    const char* text;
};
// A sample is its source and its time; a group takes whole records only, so
// a sample without a time is served with an empty one.
const DescriptorText kDescriptorTexts[] = {
    {60, "<PTH>zml.TimelinePart\n<QRY>\n"},
    {61, "<PTH>zml.TimelinePart.Samples+Sample.Source\n<FRM>utf8\n"},
    {62, "<PTH>zml.TimelinePart.Samples.Sample.TimeISO8601\n<FRM>utf8\n"},
    {63, "<GRP>61,62\n"},
    {70, "<PTH>zml.DeviceSettings.Personal.PathovaCredentials\n<QRY>\n"},
    {71, "<PTH>zml.DeviceSettings.Personal.PathovaCredentials.UserName\n<FRM>utf8\n"},
    {72, "<PTH>zml.DeviceSettings.Personal.PathovaCredentials.UserKey\n<FRM>utf8\n"},
};

} // namespace

// Names and ranges match the constants in the header, so a test that lists these areas can write
// to kGpsAddress and the rest directly.
std::vector<MirelFamilyScript::Area> MirelAreasModel::standardAreas() {
    return {{"GpsSGEE", kGpsAddress, kGpsSize},
            {"GlonassSGEE", kGlonassAddress, kGlonassSize},
            {"EventLog", kEventLogAddress, kEventLogSize}};
}

// Appends each chunk in table order to the end of message, so the caller passes a message that
// already holds its header and any earlier chunks.
void MirelAreasModel::appendDescriptors(Bytes& message) {
    for (const auto& d : kDescriptorTexts) {
        const Bytes chunk = MarkupTest::descriptorChunk(d.id, d.text);
        message.insert(message.end(), chunk.begin(), chunk.end());
    }
}

MirelAreasModel::MirelAreasModel(MirelFamilyScript& mirel) : m_mirel(mirel) {
    // Registers the credentials path with the markup script as one whose path sets are stored, so
    // a set sent by the host stays on the device.
    m_mirel.markup().storePathSetsAt(kCredentialsPath);
}

void MirelAreasModel::writeEventLog(const std::vector<std::vector<Bytes>>& slices, uint32_t address,
                                    uint32_t size) {
    PMemTest::RingImage ring(size);
    for (const auto& slice : slices)
        ring.addSlice(slice);
    // The ring is relocated to the target address before its bytes are copied into memory at that
    // same address.
    ring.relocate(address);
    m_mirel.family().writePmem(address, ring.bytes());
}

void MirelAreasModel::setTimeline(const std::vector<Tree>& samples) {
    Tree part;
    Tree& list = part.put_child("Samples", Tree());
    for (const Tree& sample : samples)
        list.push_back(Tree::value_type("Sample", sample));
    m_mirel.markup().setContentPart(kTimelinePath, part);
}

void MirelAreasModel::setCredentials(const std::string& userName, const std::string& userKey) {
    Tree credentials;
    credentials.put("UserName", userName);
    credentials.put("UserKey", userKey);
    m_mirel.markup().setContentPart(kCredentialsPath, credentials);
}

} // namespace TestSupport

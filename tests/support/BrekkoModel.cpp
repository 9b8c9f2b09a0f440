/*
 * Runs a markup script on the simulator that plays the belt's configuration side. The constructor
 * gives it the path descriptors and a reply piece size, then loads the standard memories. Each
 * call to setMemories replaces the script's whole content: the fixed model text plus one "Memory"
 * element per entry.
 */
#include "support/BrekkoModel.h"

#include "Markup/BzmlTestUtil.h"

namespace TestSupport {

BrekkoModel::BrekkoModel(DizSimulator& simulator) : m_markup(std::make_unique<DizMarkupScript>(simulator))
{
    m_markup->setPathDescriptors(descriptors());
    m_markup->setReplyPieceSize(1000);
    setMemories(standardMemories());
}

DizMarkupScript::Bytes BrekkoModel::descriptors()
{
    using namespace MarkupTest;
    return message({
        descriptorChunk(1, "<PTH>zml.DeviceConfiguration\n<QRY>\n"),
        descriptorChunk(2, "<PTH>zml.DeviceConfiguration.SubdeviceConfiguration+Memory.Type\n<FRM>utf8\n"),
        descriptorChunk(3, "<PTH>zml.DeviceConfiguration.SubdeviceConfiguration.Memory.Bytes\n<FRM>utf8\n"),
        descriptorChunk(4, "<PTH>zml.DeviceConfiguration.Model\n<FRM>utf8\n"),
    });
}

void BrekkoModel::setMemories(const Memories& memories)
{
    DizMarkupScript::Tree content;
    content.put("zml.DeviceConfiguration.Model", "Tesmor");
    DizMarkupScript::Tree list;
    // add_child appends rather than replaces, so entries with the same type stay as separate
    // elements, in the given order.
    for (const auto& memory : memories) {
        DizMarkupScript::Tree element;
        element.put("Type", memory.first);
        element.put("Bytes", memory.second);
        list.add_child("Memory", element);
    }
    // With no memories the SubdeviceConfiguration path is left out of the content entirely, rather
    // than being put there empty.
    if (!memories.empty())
        content.put_child("zml.DeviceConfiguration.SubdeviceConfiguration", list);
    m_markup->setContent(content);
}

BrekkoModel::Memories BrekkoModel::standardMemories()
{
    return {{"RAM", "65536"}, {"NANDFLASH", "8388608"}, {"EEPROM", "0"}};
}

} // namespace TestSupport

/*
 * Implements the record lists, each behind one pointer, and the profile header's shared template.
 * A list allocates its storage without throwing and treats a null pointer as an empty list that
 * drops appends. The member definitions exist only here, so the explicit instantiations supply the
 * code for the five record types the profile uses. Every default-built header copies a static
 * template that is built through a private tag constructor. A namespace-scope reference forces
 * that template to be built during static initialisation.
 */
#include "Tarvo/Device/DiveCsp/oldsdk/DiveProfile.h"

#include <new>
#include <vector>

namespace Vaskel {

template <typename Record>
struct RecordListImp {
    std::vector<Record> records;
};

namespace {

// Deep copy of a list's storage. It is null when the source has no storage or when the copy
// throws, and the target list is then empty.
template <typename Record>
RecordListImp<Record>* copyOf(const RecordListImp<Record>* other) noexcept
{
    if (!other)
        return nullptr;
    try {
        return new RecordListImp<Record>(*other);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

template <typename Record>
RecordList<Record>::RecordList() noexcept : m_imp(new (std::nothrow) RecordListImp<Record>)
{
}

template <typename Record>
RecordList<Record>::RecordList(const RecordList& other) noexcept : m_imp(copyOf(other.m_imp.get()))
{
}

template <typename Record>
RecordList<Record>& RecordList<Record>::operator=(const RecordList& other) noexcept
{
    if (this != &other)
        m_imp.reset(copyOf(other.m_imp.get()));
    return *this;
}

template <typename Record>
RecordList<Record>::~RecordList() = default;

template <typename Record>
unsigned RecordList<Record>::size() const noexcept
{
    return m_imp ? static_cast<unsigned>(m_imp->records.size()) : 0;
}

template <typename Record>
const Record* RecordList<Record>::at(unsigned i) const noexcept
{
    if (!m_imp || i >= m_imp->records.size())
        return nullptr;
    return &m_imp->records[i];
}

template <typename Record>
void RecordList<Record>::push_back(const Record& record) noexcept
{
    if (!m_imp)
        return;
    try {
        m_imp->records.push_back(record);
    } catch (...) {
        // A record that cannot be stored is dropped; the list keeps what it
        // has.
    }
}

template class RecordList<DiveProfile::StateRecord>;
template class RecordList<DiveProfile::GasRecord>;
template class RecordList<DiveProfile::AlarmRecord>;
template class RecordList<DiveProfile::BookMarkRecord>;
template class RecordList<DiveProfile::DeviceData>;

DiveProfile::ProfileHeader::ProfileHeader(TemplateTag) {}

// Delegating to the copy constructor with the template makes each header a copy of it. The
// template itself is built through the tag constructor, so building it does not recurse into its
// own construction.
DiveProfile::ProfileHeader::ProfileHeader() : ProfileHeader(equalizerTemplate()) {}

const DiveProfile::ProfileHeader& DiveProfile::ProfileHeader::equalizerTemplate()
{
    // Built on first use, which the start-up below makes happen before
    // main; a header made during another file's static set-up still finds
    // it complete.
    static const ProfileHeader s_equalizerHdr{TemplateTag{}};
    return s_equalizerHdr;
}

namespace {
[[maybe_unused]] const DiveProfile::ProfileHeader& g_templateAtStart = DiveProfile::ProfileHeader::equalizerTemplate();
} // namespace

DiveProfile::DiveProfile(double factor1, double factor2, double factor3) noexcept
    : parameter1(factor1), parameter2(factor2), parameter3(factor3)
{
}

} // namespace Vaskel

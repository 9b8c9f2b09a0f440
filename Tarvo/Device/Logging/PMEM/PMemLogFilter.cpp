#include "Tarvo/Device/Logging/PMEM/PMemLogFilter.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TreeLookup.h"

#include <cmath>

namespace Logging {

namespace {

// A "Time" that is missing or not a number counts as no time.
boost::optional<double> timeOf(const boost::property_tree::ptree& sample)
{
    const auto time = sample.find("Time");
    if (time == sample.not_found())
        return boost::none;
    return Util::doubleValueOf(time->second);
}

// The filter visits every sample of a log: plain lookups, no path objects.
bool hasText(const boost::property_tree::ptree& sample, std::initializer_list<const char*> steps,
             const char* text)
{
    const boost::property_tree::ptree* node = Util::childAt(sample, steps);
    return node != nullptr && node->data() == text;
}

} // namespace

PMemLogFilter::Tree& PMemLogFilter::subLog(Tree& tree, const std::string& name)
{
    const auto child = tree.find(name);
    return child == tree.not_found() ? tree : child->second;
}

void PMemLogFilter::process()
{
    TLOG_DEBUG("Not implemented.");
}

bool PMemLogFilter::doFilter(Tree::iterator)
{
    return false;
}

void PMemLogReverseFilter::process()
{
    // Erasing the visited child leaves the reverse iterator on the child
    // before it, which is where the walk goes on.
    for (auto it = m_tree.rbegin(); it != m_tree.rend();) {
        const int removed = doFilter(it);
        m_removed += removed;
        if (removed == 0)
            ++it;
    }
}

PMemLogLapFilter::PMemLogLapFilter(Tree& log) : PMemLogReverseFilter(subLog(log, "Samples"))
{
    static const std::string kEvents("Events");
    for (auto it = m_tree.begin(); it != m_tree.end(); ++it) {
        // A pass over the sample's few values finds "Events" with fewer
        // string compares than the name index (most names differ in length).
        bool hasEvents = false;
        for (const auto& value : it->second)
            if (value.first == kEvents) {
                hasEvents = true;
                break;
            }
        if (!hasEvents)
            continue;
        m_withEvents.push_back(it);
        if (!m_hasEndPause && hasText(it->second, {"Events", "Pause", "Type"}, kEndPauseType))
            m_hasEndPause = true;
    }
    m_walkedSize = m_tree.size();
}

PMemLogLapFilter::PMemLogLapFilter(Tree& samples, std::vector<Tree::iterator> withEvents)
    : PMemLogReverseFilter(samples), m_withEvents(std::move(withEvents))
{
    for (const Tree::iterator& it : m_withEvents)
        if (hasText(it->second, {"Events", "Pause", "Type"}, kEndPauseType)) {
            m_hasEndPause = true;
            break;
        }
    m_walkedSize = m_tree.size();
}

void PMemLogLapFilter::process()
{
    // A tree that changed after construction gets the full walk.
    if (m_tree.size() != m_walkedSize) {
        PMemLogReverseFilter::process();
        return;
    }
    // Erasing a sample leaves the positions of the others valid.
    for (auto it = m_withEvents.rbegin(); it != m_withEvents.rend(); ++it)
        m_removed += doFilter(Tree::reverse_iterator(std::next(*it)));
    // The list may now hold erased positions: a later call walks the tree.
    m_withEvents.clear();
    m_walkedSize = std::size_t(-1);
}

int PMemLogLapFilter::doFilter(Tree::reverse_iterator position)
{
    const Tree::iterator self = std::prev(position.base());
    const Tree& sample = self->second;
    // Everything looked for below is an event: most samples have none.
    if (sample.find("Events") == sample.not_found())
        return 0;
    if (!m_pause && hasText(sample, {"Events", "Pause", "Type"}, kEndPauseType)) {
        m_pause = self;
        return 0;
    }
    if (Util::childAt(sample, {"Events", "Activity"}) && sample.find("Time") != sample.not_found()) {
        m_activity = self;
        return 0;
    }
    if (!hasText(sample, {"Events", "Lap", "Type"}, "Manual"))
        return 0;
    const boost::optional<double> time = timeOf(sample);
    if (!time)
        return 0;

    const double t = *time;
    bool remove = false;
    if (m_hasEndPause && !m_pause)
        remove = true;
    if (!remove && m_hasEndPause && m_pause && m_removed == 0) {
        const boost::optional<double> pauseTime = timeOf((*m_pause)->second);
        remove = pauseTime && *pauseTime - t <= ExtraLapOffset;
    }
    if (!remove && m_activity) {
        const boost::optional<double> activityTime = timeOf((*m_activity)->second);
        remove = activityTime && *activityTime - t <= ExtraLapOffset;
    }
    if (!remove)
        return 0;
    TLOG_DEBUG("PMemLogLapFilter::doFilter: Removable item found (Time: %f)", t);
    m_tree.erase(self);
    m_activity = boost::none;
    return 1;
}

bool PeriodicSampleTimeCloseEnough(const boost::property_tree::ptree& sample, double time)
{
    // Runs over the samples once per header extreme: lookups by key and the
    // fast number reading instead of path walks and a string stream.
    const auto type = sample.find("SampleType");
    if (type == sample.not_found() || (type->second.data() != "periodic" && type->second.data() != "minmax"))
        return false;
    const auto timeNode = sample.find("Time");
    const double sampleTime =
        timeNode == sample.not_found() ? 0.0 : Util::doubleValueOf(timeNode->second).value_or(0.0);
    return std::fabs(sampleTime - time) <= 0.2;
}

} // namespace Logging

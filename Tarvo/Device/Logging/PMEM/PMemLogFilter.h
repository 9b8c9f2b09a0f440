#pragma once

// Filters over the samples of a finished exercise log. The lap filter drops
// manual lap marks that the device records by accident around a pause of lap
// type 30 (the pause that ends a log) and just before an activity change.
// A filter keeps positions into the tree while it runs, so nothing else may
// change the tree during process().

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Logging {

class PMemLogFilter {
public:
    using Tree = boost::property_tree::ptree;

    explicit PMemLogFilter(Tree& tree) : m_tree(tree) {}
    virtual ~PMemLogFilter() = default;
    PMemLogFilter(const PMemLogFilter&) = delete;
    PMemLogFilter& operator=(const PMemLogFilter&) = delete;

    // The child `name` of `tree` when it has one, else `tree` itself.
    static Tree& subLog(Tree& tree, const std::string& name);

    virtual void process();
    virtual bool doFilter(Tree::iterator position);

    int32_t removedCount() const { return m_removed; }

protected:
    Tree& m_tree; // the caller's; never owned
    int32_t m_removed = 0;
};

// Visits the children from the last to the first.
class PMemLogReverseFilter : public PMemLogFilter {
public:
    using PMemLogFilter::PMemLogFilter;
    using PMemLogFilter::doFilter;

    void process() override;
    // 1 when the visited child was removed from the filtered tree, else 0.
    virtual int doFilter(Tree::reverse_iterator position) = 0;
};

class PMemLogLapFilter : public PMemLogReverseFilter {
public:
    // Seconds before a pause or activity change within which a manual lap
    // counts as an accident.
    static constexpr double ExtraLapOffset = 2.5;
    // The lap type of the pause mark that ends a log.
    static constexpr const char* kEndPauseType = "30";

    // Filters the log's "Samples" (the log itself when it has none).
    explicit PMemLogLapFilter(Tree& log);
    // Filters the sample list `samples`, of which `withEvents` are, in order,
    // the samples that have events: for a reader that knows them already.
    PMemLogLapFilter(Tree& samples, std::vector<Tree::iterator> withEvents);

    // Visits only the samples that have events: the others cannot be
    // filtered. The tree must not change between construction and process().
    void process() override;
    using PMemLogReverseFilter::doFilter;
    int doFilter(Tree::reverse_iterator position) override;

private:
    // The samples with events, in order, found by the constructor's walk,
    // and the sample count it saw.
    std::vector<Tree::iterator> m_withEvents;
    std::size_t m_walkedSize = 0;
    boost::optional<Tree::iterator> m_pause;
    boost::optional<Tree::iterator> m_activity;
    bool m_hasEndPause = false;
};

// True for a "periodic" or "minmax" sample whose "Time" (0 when absent) lies
// within 0.2 s of `time`.
bool PeriodicSampleTimeCloseEnough(const boost::property_tree::ptree& sample, double time);

} // namespace Logging

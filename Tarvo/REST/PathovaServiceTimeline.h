#pragma once

// The timeline exchange with the web service: PostTimeline sends the samples
// of a request tree in one document, GetTimeline fetches the samples of one
// source and date range. Each runs as the single step of its chain:
//
//   TimelinePostServiceContext  PostTimeline
//   TimelineGetServiceContext   GetTimeline
//
// The tree adapter "timeline" of "Pathova" is the sample schema. A sample
// field whose name is the first part of a node's "key" is a schema field; the
// other fields travel together as one JSON text, "Attributes" (indented, every
// leaf a string), which reaches the web service only through a node whose key
// is "Attributes". A download unfolds "Attributes" first and lays the schema
// fields over it.
//
// The blackboard (a Ridodu::PSContextData) carries the request tree in
// deviceTree ("Samples" to post; "Source", "StartDate", "EndDate" to fetch)
// and collects the fetched samples under "Samples" of answerTree.
//
// Service codes: 0 success, 8 unavailable, 7 pending, 3 for everything else
// (401 included). An upload that cannot build its document from its samples
// (no "Samples", a sample without a required "string" field, a tree the
// typed conversion refuses) posts nothing: HTTP 400 recorded, 3. One that
// cannot be made here at all (no "timeline" adapter, no connection or
// request tree) posts nothing either, with no HTTP status but a local
// failure (operation_not_supported) recorded, 3. A sample
// whose "Attributes" the writer refuses (a field with a value and children)
// goes without them after an ERROR line. A download answer that is not an
// array gives no samples; an "Attributes" text that is not a JSON object
// ends the download with 3, the samples before it kept. The answer's trees,
// those of its "Attributes" texts included, share one memory budget: an
// answer that would pass it ends the download with 3 as well.

#include <string>
#include <vector>

#include "Tarvo/REST/ActivityContext.h"
#include "Tarvo/REST/ReturnCode.h"
#include "Tarvo/REST/WebSyncChain.h"

namespace Ridodu {

class PostTimeline : public StateMachine::Operation {
public:
    static const std::string ID;

    // Reads the schema key list from the "timeline" adapter as it is now.
    PostTimeline();

    std::string getID() const override { return ID; }
    ReturnCode run(StateMachine::ContextDataPtr data) override;
    ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& status,
                        const std::string& body) override;

    // The first part of each node's "key", each once, in document order ("" for
    // a node with attributes but no key); nodes without attributes are skipped.
    const std::vector<std::string>& schemaKeys() const { return mSchemaKeys; }

private:
    std::vector<std::string> mSchemaKeys;
};

class GetTimeline : public StateMachine::Operation {
public:
    static const std::string ID;

    std::string getID() const override { return ID; }
    ReturnCode run(StateMachine::ContextDataPtr data) override;
    ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& status,
                        const std::string& body) override;
};

class TimelinePostServiceContext : public WebSyncChain {
public:
    static const ChainTable& chainTable();
    TimelinePostServiceContext() : WebSyncChain(chainTable()) {}
};

class TimelineGetServiceContext : public WebSyncChain {
public:
    static const ChainTable& chainTable();
    TimelineGetServiceContext() : WebSyncChain(chainTable()) {}
};

} // namespace Ridodu

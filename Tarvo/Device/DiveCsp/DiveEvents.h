#pragma once

// The words of the dive logs, plans and gas lists. Device codes are first
// mapped to indexes by small per-model tables (alarm conversion rows, dive
// mode tables); these constant tables turn the indexes into words. They are
// plain constant data, so any thread may read them.

#include <cstddef>

// Event group paths below a sample.
constexpr std::size_t kDiveEventTypeCount = 6;
extern const char* const DIVEEVENTTYPES[kDiveEventTypeCount];

// Event names, the value of an event's "Type".
constexpr std::size_t kDiveEventNameCount = 44;
extern const char* const DIVEEVENTNAME[kDiveEventNameCount];

// Event kind words; kept with the vocabulary although no reader uses them.
constexpr std::size_t kDiveEventKindCount = 13;
extern const char* const DIVEEVENTTYPE[kDiveEventKindCount];

// Dive mode names, the value of a log header's "Diving.DiveMode".
constexpr std::size_t kDiveModeCount = 11;
extern const char* const DiveModes[kDiveModeCount];

// Gas mixture state words, indexed by the state byte of a gas record. The
// RimoX names state 3 "CCR", every other model "Diluent"; each model reads
// its own column.
enum MixtureStateColumn : std::size_t {
    kMixtureStatesDiluent = 0,
    kMixtureStatesRimoX = 1,
};
constexpr std::size_t kMixtureStateCount = 5;
extern const char* const mixtureStates[2][kMixtureStateCount];

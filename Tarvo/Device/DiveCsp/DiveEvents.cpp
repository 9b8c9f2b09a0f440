/*
 * Defines the constant word tables the header declares. Each array's length comes from the
 * header's count constant. More initializers than that count fail to compile, while fewer leave
 * the remaining slots null. Readers index these tables with codes a model has mapped to positions,
 * so a word's position is its meaning: inserting or removing one shifts every word after it.
 */
#include "Tarvo/Device/DiveCsp/DiveEvents.h"

const char* const DIVEEVENTTYPES[kDiveEventTypeCount] = {
    "Events.Unknow", "Events.Notify", "Events.Warning", "Events.Alarm", "Events.Error", "Types",
};

const char* const DIVEEVENTNAME[kDiveEventNameCount] = {
    "Unknow",
    "Custom",
    "Bookmark",
    "Lap",
    "Pause",
    "Safety Stop",
    "Mandatory Safety Stop",
    "Deep Stop",
    "Deco",
    "Ascent Speed",
    "Ceiling Broken",
    "Below Floor",
    "Dive Time",
    "Max.Depth",
    "OLF80%",
    "OLF100%",
    "Air Time",
    "BGM Dive",
    "Increased Workload",
    "Cold Water",
    "Slow",
    "Dive Violation",
    "Mandatory Safety Stop Broken",
    "Depth",
    "Surface Time",
    "Gas Switch",
    "Gas Available",
    "PO2 High",
    "PO2 Low",
    "Tissue Level",
    "Tissue Overflow",
    "Violated Deep Stop",
    "Below Surface",
    "Wet Outside",
    "Dive Active",
    "Below Wet Activation Depth",
    "Tank Pressure",
    "Low SetPoint",
    "Automatic Low SetPoint",
    "High SetPoint",
    "Automatic High SetPoint",
    "Custom SetPoint",
    "ICD Penalty",
    "SetPoint",
};

const char* const DIVEEVENTTYPE[kDiveEventKindCount] = {
    "Unknow",     "Mark",  "Notify",   "Notify On", "Notify Off", "Warning", "Warning On",
    "Warning Off", "Alarm", "Alarm On", "Alarm Off", "Error",      "Types",
};

const char* const DiveModes[kDiveModeCount] = {
    "Unknow", "Gauge", "Free", "Air", "EAN", "Nitrox", "Mixed", "Trimix", "CCR", "CCR Nitrox", "CCR Trimix",
};

// Row 0 is kMixtureStatesDiluent and row 1 is kMixtureStatesRimoX. The rows differ only at index
// 3.
const char* const mixtureStates[2][kMixtureStateCount] = {
    {"Off", "Primary", "Secondary", "Diluent", "Air"},
    {"Off", "Primary", "Secondary", "CCR", "Air"},
};

#pragma once
// RUZ dive profiles as the device keeps them: a start part with the dive's
// settings and start, one byte a step (a depth change in feet, an event, or
// a gas switch and its oxygen byte), the end mark and an end part. The
// device sends a profile last byte first; `sent` gives that order.
//
// The simulator's RUZ model: identity, system data (the lengths of the
// start and end parts), the settings records and the profiles, newest
// first, as the device answers them.

#include "support/DiveSimulator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {
namespace RuzProfiles {

using Bytes = DiveSimulator::Bytes;

constexpr uint8_t kEndMark = 0x80;
constexpr uint8_t kStartPart = 16;
constexpr uint8_t kEndPart = 6;
// The RUZ cable: 2400 baud, a start bit, 8 data bits, odd parity and a stop
// bit: eleven bit times a byte.
constexpr std::size_t kRate2400 = 2400 / 11;

struct Dive {
    uint8_t surfaceMinutes = 30;
    uint8_t surfaceHours = 2;
    uint8_t number = 1;
    uint8_t interval = 20;
    uint8_t flags = 0;
    uint8_t startPressure = 100; // units of 2 bar
    uint8_t oxygen = 0;          // percent; 0 is air
    int8_t tempStart = 21;
    uint8_t year = 24; // 2024
    uint8_t month = 6;
    uint8_t day = 15;
    uint8_t hour = 10;
    uint8_t minute = 30;
    Bytes steps;
    int8_t tempMax = 17;
    int8_t tempEnd = 19;
    uint8_t endPressure = 40; // units of 2 bar
    uint8_t olf = 0x0A;

    // In the decoded order (first byte first).
    Bytes record(uint8_t startPart = kStartPart, uint8_t endPart = kEndPart) const;
    // In the order the device sends it: last byte first.
    Bytes sent(uint8_t startPart = kStartPart, uint8_t endPart = kEndPart) const;
    // "header.DateTime" of the stored log.
    std::string dateTime() const;
    // The running depth in feet after each depth step.
    std::vector<int> depthsFeet() const;
};

// `count` plausible dives a day apart, each with a few depth steps, an
// alarm and a bookmark; every other one an EAN dive with one gas switch.
std::vector<Dive> standardDives(int count);

struct Model {
    uint8_t code = 12;
    uint8_t software = 3;
    uint8_t serial[4] = {1, 2, 34, 56};
    uint8_t startPart = kStartPart;
    uint8_t endPart = kEndPart;
    std::vector<Dive> dives; // oldest first
    std::string personalText = "Aino Diver";
    uint8_t interval = 20;
    // First history block: depth in 1/128 ft, time, dives (big-endian).
    uint8_t history[6] = {0x0C, 0x80, 0x00, 0x3C, 0x00, 0x0C};
};

// The simulator's script for the model: profiles newest first, each sent
// last byte first.
DiveSimulator::Script script(const Model& model);

// The serial text of the model's identity.
std::string serialText(const Model& model);

} // namespace RuzProfiles
} // namespace TestSupport

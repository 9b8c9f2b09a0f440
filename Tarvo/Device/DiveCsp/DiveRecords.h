#pragma once

// The small setting and history records that the CSP dive computers keep
// beside their dive logs, as pure functions of their bytes: what the models
// read from the device is decoded here and what they write is encoded here,
// so every decoder can run over arbitrary input. A decoder reads only the
// bytes it is given: a record shorter than its layout leaves the missing
// fields at zero (or at the value the caller put there, where it says so).

#include "Tarvo/Device/DiveCsp/oldsdk/DiveComputer.h"
#include "Tarvo/Device/DiveCsp/oldsdk/DiveProfile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace DiveRecords {

using Vaskel::DiveComputer;
using Mixture = Vaskel::DiveProfile::Mixture;

constexpr std::size_t kPersonalSize = DiveComputer::PersonalInfo::kSize; // 40
constexpr std::size_t kPersonalTextMax = kPersonalSize - 1;              // 39
constexpr std::size_t kUpgradeFreeSize = 21;
constexpr std::size_t kRimoFreeSize = 17;
constexpr std::size_t kGasSize = 6;
constexpr std::size_t kTissueSize = 3;
constexpr std::size_t kAlarmSize = 4;
constexpr std::size_t kSetPointSize = 8;

// The check byte of a history record: `start` XOR each of the first
// `count` bytes.
uint8_t checkValue(const uint8_t* bytes, std::size_t count, uint8_t start);

// Dive history (7 bytes, or 8 with an unused last byte): depth in
// centimetres, time in minutes and the dive count, then a check byte
// starting at `checkStart`. A record that fails its check, or is shorter
// than 7 bytes, reads as zeros; false then.
bool decodeHistory(const uint8_t* bytes, std::size_t size, uint8_t checkStart,
                   DiveComputer::DiveHistory& history);

// Free-dive history of the Marlo-upgrade layout (21 bytes, check byte 20
// starting at 20). Zeros and false on a failed check or a short record.
bool decodeUpgradeFreeHistory(const uint8_t* bytes, std::size_t size,
                              DiveComputer::FreeDiveHistory& history);
// Free-dive history of the Rimo layout (17 bytes, no check). Zeros and false
// for a short record.
bool decodeRimoFreeHistory(const uint8_t* bytes, std::size_t size,
                           DiveComputer::FreeDiveHistory& history);

// The device bytes of the personal text: up to the first 0 or 0xFF byte and
// at most 39 of them (the record's last byte is its terminator).
std::string personalBytes(const uint8_t* bytes, std::size_t size);
// The 40-byte record of a text of device bytes: at most 39 of them, ended
// by the first 0 or 0xFF byte, then zeros.
std::array<uint8_t, kPersonalSize> encodePersonal(const std::string& deviceBytes);

// A 6-byte gas record into `mixture`: state, oxygen, helium and PO2 from
// bytes 0 to 3, the further word from bytes 4 and 5 (little-endian). False
// and `mixture` unchanged for a short record.
bool decodeGas(const uint8_t* bytes, std::size_t size, Mixture& mixture);
// The low byte of each of the first four values and the low 16 bits of the
// fifth.
std::array<uint8_t, kGasSize> encodeGas(const Mixture& mixture);
// The state word of a gas ("Off", "Primary", "Secondary", "Diluent", "Air"),
// "" for a state without one.
const char* gasStateText(int32_t state);
// The state of a plan's state word: 0 to 4, -1 for any other text.
int gasStateOf(const std::string& text);

// Tissue calculation setting [0, altitude class, conservatism + 2].
bool decodeTissue(const uint8_t* bytes, std::size_t size, DiveComputer::TissueCalcSetting& setting);
// False when altitude or conservatism + 2 does not fit its byte.
bool encodeTissue(const DiveComputer::TissueCalcSetting& setting, std::array<uint8_t, kTissueSize>& out);

// Alarm [slot, enabled, value big-endian].
bool decodeAlarm(const uint8_t* bytes, std::size_t size, DiveComputer::AlarmData& alarm);
// False when the slot is not a byte or the value does not fit 16 bits.
bool encodeAlarm(int slot, const DiveComputer::AlarmData& alarm, std::array<uint8_t, kAlarmSize>& out);

// Set point [low, high, switch low, switch high, low depth, high depth].
bool decodeSetPoint(const uint8_t* bytes, std::size_t size, DiveComputer::SetPoint& setPoint);
// False when a set point does not fit its byte or a depth its 16 bits.
bool encodeSetPoint(const DiveComputer::SetPoint& setPoint, std::array<uint8_t, kSetPointSize>& out);

// A plan value turned into a field: `value` truncated toward zero after a
// nudge of 1e-6 away from it (so 0.29 x 100 gives 29, while 14.9999 stays
// 14); false when it is not finite or falls outside [low, high].
bool planField(double value, long low, long high, long& field);

} // namespace DiveRecords

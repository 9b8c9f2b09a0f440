#pragma once

// The disk interface of the FAT module: whole 512-byte sectors of the disk
// behind one drive. Implemented by the FAT volume class (Fat.cpp).

#include <cstdint>

namespace ff {

// Status bits.
constexpr uint8_t STA_NOINIT = 0x01;
constexpr uint8_t STA_PROTECT = 0x04;

// disk_ioctl commands.
constexpr uint8_t CTRL_SYNC = 0;
constexpr uint8_t GET_SECTOR_COUNT = 1;  // result: uint32_t
constexpr uint8_t GET_SECTOR_SIZE = 2;   // result: uint16_t
constexpr uint8_t GET_BLOCK_SIZE = 3;    // result: uint32_t, erase block in sectors

uint8_t disk_initialize(uint8_t drive);
uint8_t disk_status(uint8_t drive);
// 0 on success, 1 on failure; a transfer that does not fit the disk fails.
int disk_read(uint8_t drive, uint8_t* buffer, uint32_t sector, uint32_t count);
int disk_write(uint8_t drive, const uint8_t* buffer, uint32_t sector, uint32_t count);
int disk_ioctl(uint8_t drive, uint8_t command, void* result);
// Packed FAT time stamp: date in the high 16 bits, time in the low 16 bits.
uint32_t get_fattime();

} // namespace ff

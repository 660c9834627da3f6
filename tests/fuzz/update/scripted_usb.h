// A scripted boot-mode device under libusb-0.1's interface, for fuzzing the
// whole of `update` without a board: one bus with one device (vendor 0x5A3C,
// product 0xC003), and every transfer's outcome and reply bytes taken in turn
// from a script (the fuzz input). Its own clock stands in for the millisecond
// tick, and sleeps only move that clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Each transfer takes one fate byte from the script, then:
//   0xFF: fails with -EPIPE; 0xFE: moves the whole length (an IN transfer
//   takes its bytes from the script, zero when it runs out);
//   other values v: moves min(v, length) bytes (IN: from the script).
// Once the script is used up every transfer fails with -ETIMEDOUT.
void ScriptUsb(const uint8_t* script, std::size_t size);
// Transfers made since the last ScriptUsb.
std::size_t UsbTransfers();

}  // namespace fuzz

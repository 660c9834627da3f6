// Numbers and words as the command line gives them.
#pragma once

#include <cstdint>
#include <string>

// Reads an unsigned number from `text`: a leading "0" selects octal and
// "0x" followed by a hexadecimal digit selects hexadecimal (whatever `base`
// says), otherwise `base`, or 10 when `base` is 0. Reading stops at the first
// character that is not a digit of the base; no sign, no blanks, no overflow
// check (64-bit, wrapping). The stop position goes to `end` when given.
uint64_t simple_strtoul(const char* text, char** end, unsigned int base);

// A copy of `text` with every character passed through tolower.
std::string strToLower(const char* text);

// Fuzz entry for simple_strtoul, the reader of every number on the command
// line. The first input byte picks the base (0 to 17), the rest, up to its
// first zero byte, is the text (given with its terminating NUL and nothing
// after it). The stop position must lie inside the text, and where the C
// library reads the same thing (a text that starts with a digit, no overflow)
// both must give the same number and stop at the same place.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "text_numbers.h"

namespace {

using fuzz::Require;

constexpr std::size_t kMaxText = 256;
constexpr unsigned kBases = 18;

// The base simple_strtoul reads `text` in: "0x" and a hex digit select 16,
// a leading "0" selects 8 when no base is given.
unsigned effective_base(const char* text, unsigned base) {
    if (text[0] == '0' && text[1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[2]))) return 16;
    if (base == 0) return text[0] == '0' ? 8 : 10;
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned base = data[0] % kBases;
    const std::size_t length = strnlen(reinterpret_cast<const char*>(data + 1), std::min(size - 1, kMaxText));
    // Exactly the text and its NUL.
    std::unique_ptr<char[]> text(new char[length + 1]);
    std::memcpy(text.get(), data + 1, length);
    text[length] = '\0';

    char* end = nullptr;
    const uint64_t value = simple_strtoul(text.get(), &end, base);
    Require(end >= text.get() && end <= text.get() + length, "the stop lies inside the text");
    Require(simple_strtoul(text.get(), nullptr, base) == value, "the stop position is optional");

    const unsigned read_base = effective_base(text.get(), base);
    // The C library's own readings: an upper-case "0X", blanks and signs, and
    // digits past 'f' are read differently on purpose.
    if (read_base < 2 || read_base > 16 || !std::isxdigit(static_cast<unsigned char>(text[0]))) return 0;
    if (read_base == 16 && text[0] == '0' && text[1] == 'X') return 0;
    errno = 0;
    char* library_end = nullptr;
    const unsigned long long library = std::strtoull(text.get(), &library_end, static_cast<int>(read_base));
    if (errno == ERANGE) return 0;  // simple_strtoul wraps instead
    Require(value == library, "the number is the C library's");
    Require(end == library_end, "the stop is the C library's");
    return 0;
}

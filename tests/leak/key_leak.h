// Finding a key in captured output: the forms in which a program could print
// it, and a scan of a text for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace key_leak {

struct form {
    std::string name;   // "raw", "hex", "HEX", "base64+0" ...
    std::string bytes;  // what to look for
};

// The raw bytes, lower- and upper-case hex, and base64 at each of the three
// alignments a key can have inside a longer base64 text (only the characters
// that depend on the key alone).
std::vector<form> forms_of(const std::vector<uint8_t>& key);

// Bytes of a hex text; empty when it is not whole bytes of hex digits.
std::vector<uint8_t> from_hex(std::string_view hex);

// The names of the forms found in `text`, in the order of `forms`.
std::vector<std::string> find(std::string_view text, const std::vector<form>& forms);

}  // namespace key_leak

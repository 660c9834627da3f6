// SHA-256 of a file, recorded for the images that lie beside a burn package:
// the package is sealed, they are not, and a CRC can be matched on purpose.
#pragma once

#include <string>

// The digest as 64 lower-case hex digits (as sha256sum prints it), read in
// pieces so memory stays flat. False and a reason when the file cannot be
// read or libcrypto fails.
bool compute_file_sha256(const std::string& path, std::string& hex, std::string& error);

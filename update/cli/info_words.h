// Words that ask `update` about itself rather than a device: help and version.
#pragma once

namespace zrv::cli {

// Prints the usage text when any word of the command line is "--help" or "-h",
// or the version when the first word is "--version". Returns true when it
// printed something: the run then ends with 0 and no device is touched.
bool answer_info_words(int argc, char** argv);

}  // namespace zrv::cli

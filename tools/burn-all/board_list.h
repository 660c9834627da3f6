// burn-all --list: the boards in USB boot mode now, one row each, as `update`
// sees them through each board's port (stage from identify, chip id from
// chipid in the boot ROM), with the bus and device numbers of the port.
#pragma once

#include <string>
#include <string_view>

#include "options.h"

// The boot stage that an identify line names by its byte 3
// ("This firmware version is 2-3-0-8-..."): "ROM", "BL2" or "TPL"; empty
// when the line is not there.
std::string board_list_stage(std::string_view identify_output);

// The chip id from chipid's output ("ChipID is:0x" and 24 hex digits), as
// printed; empty when there is none.
std::string board_list_chip_id(std::string_view chipid_output);

// Whether chipid's output says the chip cannot tell its id (its stage or its
// ROM's version), as opposed to a read that failed.
bool board_list_chip_id_unsupported(std::string_view chipid_output);

// Prints the list; returns 0 when it found a board, else 1 (with a line on
// standard error saying where it looked).
int burn_all_list(const burn_all_options& options, const std::string& update_program);

// The cells of a fault matrix: from the requests of one clean run of a
// command (control requests and bulk URBs, in wire order, as the virtual
// chip's transcript lists them), one fault of the chip per request index and
// fault kind, as a fault object of a chip profile (vchip/README.md).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fault_matrix {

enum class Kind { Error, Stall, Short, Garbled, BusyForever, WrongAck, Gone };
inline constexpr Kind kKinds[] = {Kind::Error,       Kind::Stall,    Kind::Short, Kind::Garbled,
                                  Kind::BusyForever, Kind::WrongAck, Kind::Gone};
const char* KindName(Kind kind);

struct Cell {
    size_t index = 0;       // request index in the command's conversation
    Kind kind = Kind::Error;
    nlohmann::json fault;   // what the chip is given
    std::string request;    // the request it hits, for messages ("bulk IN 129 #3")
};

// A kind that does not apply to a request (an OUT transfer has no reply to
// garble) gives no cell. Two kinds are left out on purpose and counted here:
// a garbled payload of a memory or media read (those transfers carry no
// checksum, so no host can tell), and the chip leaving before the very first
// request of a run (the same as no chip at all).
struct Derived {
    std::vector<Cell> cells;
    size_t payload_garbles_skipped = 0;
};

// `served_before`: requests the chip served before the command (a set-up
// run), so that a vanishing chip is placed by its total count.
Derived DeriveCells(const std::vector<nlohmann::json>& requests, uint64_t served_before);

}  // namespace fault_matrix

// The `vchip` commands' side of the daemon socket.
#pragma once

#include <optional>
#include <string>

#include "bridge/bridge_wire.h"

namespace vchip {

struct ClientAnswer {
    bool reached = false;  // false: no daemon answered on the socket
    int result = 0;
    std::string payload;
};

ClientAnswer AskDaemon(const std::string& socket_path, wire::MessageType type, const std::string& payload = "");

}  // namespace vchip

// One conversation of the boot-mode chip (identify, memory, run, ...). Each
// lives in a file of its own and is listed once in conversations.cpp; the
// chip offers a control request to the first conversation that handles it,
// and bulk traffic to the conversation that last took the bulk pipe.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "model/outcome.h"

namespace vchip {

class Chip;

class Conversation {
public:
    virtual ~Conversation() = default;
    virtual const char* Name() const = 0;
    // True when this conversation answers the request in the chip's present state.
    virtual bool Handles(const Chip& chip, const ControlSetup& setup) const = 0;
    // `out` is the OUT data stage (empty for IN requests).
    virtual Outcome Control(Chip& chip, const ControlSetup& setup, std::span<const uint8_t> out) = 0;
    // Bulk OUT data while this conversation holds the bulk pipe; default: NAK for ever.
    virtual Outcome BulkOut(Chip& chip, std::span<const uint8_t> data);
    // Called before a bulk IN URB is served from the chip's IN queue, so a
    // conversation can queue its next reply on demand.
    virtual void BeforeBulkIn(Chip& chip, uint32_t length);
    // Work that a bulk OUT left behind (see Chip::LeaveToSettle).
    virtual void Settle(Chip& chip);
};

// Every conversation of the chip, in dispatch order.
std::vector<std::unique_ptr<Conversation>> MakeConversations();

}  // namespace vchip

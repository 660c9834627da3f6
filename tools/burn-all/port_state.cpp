#include "port_state.h"

namespace {

port_action start_burn(port_state& port) {
    port.phase = port_phase::burning;
    port.left_while_burning = false;
    return port_action::burn;
}

port_action start_probe(port_state& port, bool held) {
    port.held_phase = held ? port.phase : port_phase::waiting;
    port.phase = port_phase::probing;
    port.left_while_probing = false;
    return port_action::probe;
}

}  // namespace

port_action port_looked_at(port_state& port, bool boot_device, bool left, bool may_start) {
    switch (port.phase) {
    case port_phase::burning:
        if (left || !boot_device) port.left_while_burning = true;
        return port_action::none;
    case port_phase::probing:
        if (left || !boot_device) port.left_while_probing = true;
        return port_action::none;
    case port_phase::ok:
    case port_phase::failed:
        if (!left && boot_device) {
            if (!port.left_while_burning) return port_action::none;
            // Its board went during the burn and one is there now: the
            // same one, or another put in its place. Asked even when the
            // burn read no chip id: a board that tells one then is not the
            // board that failed before its id was read (or it is, put back,
            // and was not burned).
            port.left_while_burning = false;
            if (!may_start) return port_action::none;
            return start_probe(port, true);
        }
        port.phase = port_phase::waiting;
        port.left_while_burning = false;
        break;
    case port_phase::waiting:
        break;
    }
    if (!boot_device || !may_start) return port_action::none;
    if (!port.burned_chip.empty()) return start_probe(port, false);
    return start_burn(port);
}

void port_burn_ended(port_state& port, bool ok, const std::string& chip_id) {
    port.phase = ok ? port_phase::ok : port_phase::failed;
    port.burned_chip = ok ? chip_id : std::string();
    port.ended_chip = chip_id;
}

port_action port_probed(port_state& port, const std::string& chip_id, bool may_start) {
    if (port.phase != port_phase::probing) return port_action::none;
    const port_phase held = port.held_phase;
    port.held_phase = port_phase::waiting;
    if (port.left_while_probing) {
        port.left_while_probing = false;
        port.phase = port_phase::waiting;
        return port_action::none;
    }
    if (held != port_phase::waiting && (chip_id.empty() || chip_id == port.ended_chip)) {
        port.phase = held;
        return port_action::none;
    }
    if (held == port_phase::waiting && !chip_id.empty() && chip_id == port.burned_chip) {
        port.phase = port_phase::ok;
        return port_action::none;
    }
    // Another chip, or an arrival that cannot tell: it came after the
    // burned board left, so it is a new board.
    port.burned_chip.clear();
    if (!may_start) {
        port.phase = port_phase::waiting;
        return port_action::none;
    }
    return start_burn(port);
}

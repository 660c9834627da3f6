#include "port_state.h"

port_action port_looked_at(port_state& port, bool boot_device, bool left, bool may_start) {
    switch (port.phase) {
    case port_phase::burning:
        return port_action::none;
    case port_phase::probing:
        if (left || !boot_device) port.left_while_probing = true;
        return port_action::none;
    case port_phase::ok:
    case port_phase::failed:
        if (!left && boot_device) return port_action::none;
        port.phase = port_phase::waiting;
        break;
    case port_phase::waiting:
        break;
    }
    if (!boot_device || !may_start) return port_action::none;
    if (!port.burned_chip.empty()) {
        port.phase = port_phase::probing;
        port.left_while_probing = false;
        return port_action::probe;
    }
    port.phase = port_phase::burning;
    return port_action::burn;
}

void port_burn_ended(port_state& port, bool ok, const std::string& chip_id) {
    port.phase = ok ? port_phase::ok : port_phase::failed;
    port.burned_chip = ok ? chip_id : std::string();
}

port_action port_probed(port_state& port, const std::string& chip_id, bool may_start) {
    if (port.phase != port_phase::probing) return port_action::none;
    if (port.left_while_probing) {
        port.left_while_probing = false;
        port.phase = port_phase::waiting;
        return port_action::none;
    }
    if (!chip_id.empty() && chip_id == port.burned_chip) {
        port.phase = port_phase::ok;
        return port_action::none;
    }
    // Another chip, or one that cannot tell: it arrived after the burned
    // board left, so it is a new board.
    port.burned_chip.clear();
    if (!may_start) {
        port.phase = port_phase::waiting;
        return port_action::none;
    }
    port.phase = port_phase::burning;
    return port_action::burn;
}

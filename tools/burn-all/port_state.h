// The station's rule for one port, as a state machine without any I/O, so
// that no board is burned twice or left unburned:
//
//   waiting --board in boot mode--> burning --end--> ok | failed
//   ok | failed --board left (entry gone, or not in boot mode)--> waiting
//
// A port re-arms only once its board has left, so a failed board left in
// place is not burned again and again. A board that arrives where the port
// has just burned a chip ok is first asked for its chip id: the same chip
// (reset back into the boot ROM) is held without a burn until it leaves,
// another chip is burned. So is a board found on the port at a burn's end
// when the port saw its board go during the burn: the burn's own
// re-enumerations, or a board pulled and another put in its place. A board
// whose chip id cannot be read is matched by its port: it is the board that
// was there until it leaves, and whatever arrives after that is a new board.
#pragma once

#include <string>

enum class port_phase {
    waiting,  // no board, or one that has just arrived
    probing,  // reading the chip id of an arrival (update chipid)
    burning,
    ok,       // burned ok (or the same chip back), until it leaves
    failed,   // failed, until it leaves
};

enum class port_action {
    none,
    burn,   // start a burn of the board on the port
    probe,  // read the chip id of the board on the port
};

struct port_state {
    port_phase phase = port_phase::waiting;
    // The chip this port last burned ok (lower-case hex, as records keep it);
    // empty when it could not be read or the last burn failed.
    std::string burned_chip;
    // The board left (or was not seen) while its chip id was read: the
    // answer, or the lack of one, may be of a board that has gone.
    bool left_while_probing = false;
    // The board left (or was not seen) while it burned.
    bool left_while_burning = false;
    // The chip id the last burn reported, ok or failed (empty: not read).
    std::string ended_chip = {};
    // While probing: ok or failed when the chip id being read is of the
    // board found at a burn's end, which goes back to that phase when it is
    // that chip; waiting for an arrival.
    port_phase held_phase = port_phase::waiting;
};

// The port was looked at: `boot_device` whether it holds a boot-mode
// device now, `left` whether it went since the last look (an event said so:
// it may be back already). Returns what to do; nothing while burning or
// probing. `may_start`: false once the station stops taking boards. Look
// once more when a burn has ended.
port_action port_looked_at(port_state& port, bool boot_device, bool left, bool may_start);

// The burn ended; `chip_id` as its report gave it (empty: not read).
void port_burn_ended(port_state& port, bool ok, const std::string& chip_id);

// The chip id was read (empty: it could not be). Returns burn for another
// chip, none for the same chip (then held as ok, or as its burn ended,
// until it leaves). An arrival that cannot tell is burned, the board found
// at a burn's end that cannot tell is held. When the board left meanwhile
// the port waits again (none): the caller looks at it once more, and a
// board there then is asked anew.
port_action port_probed(port_state& port, const std::string& chip_id, bool may_start);

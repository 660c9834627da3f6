/*
 * Runs the virtual USB bus: it keeps the chips in slots, shows the present ones as device files
 * and port entries, and answers requests sent to them. AddChips fills the slots; Handle finds the
 * chip behind a bus and device number, passes the request on and records it in the transcript. A
 * request can make a chip leave or change its number, which ApplyBusChange carries out afterwards.
 * Delayed arrivals happen in AttachDue, which has to be called again after the time it returns.
 * Handles and past addresses refer to chips by slot index, so slots stay in place until
 * ReplaceChips clears everything.
 */
#include "daemon/chip_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "daemon/descriptors.h"
#include "daemon/whole_file.h"
#include "model/wire_bytes.h"

namespace vchip {

namespace {

constexpr int kMaxDevnum = 127;  // USB addresses are 1..127
constexpr int64_t kNsPerMs = 1'000'000;
constexpr uint32_t kOnlyInterface = 0;

// A clock that does not jump when the system time is set, so delayed arrivals keep their distance.
int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Builds the transcript entry of one control transfer. `data` should be what really crossed the
// bus, so callers pass nothing for an IN transfer that failed.
nlohmann::json ControlEntry(int index, const wire::Request& request, std::span<const uint8_t> data, int result) {
    return {{"chip", index},
            {"op", "control"},
            {"bmRequestType", request.request_type},
            {"bRequest", request.request},
            {"wValue", request.value},
            {"wIndex", request.index},
            {"wLength", request.length},
            {"timeout", request.timeout},
            {"data", ToHex(data)},
            {"result", result}};
}

// Time the bytes take on a link of `rate` bytes per second (0: unpaced).
uint64_t LinkTimeNs(uint64_t rate, int32_t bytes) {
    // A negative `bytes` is an error result and takes no time. As an example, 1,000,000 bytes at
    // 40,000,000 bytes per second take 25,000,000 ns, or 25 ms.
    if (rate == 0 || bytes <= 0) return 0;
    // At most 2^31 bytes times 10^9: fits 64 bits.
    return static_cast<uint64_t>(bytes) * 1'000'000'000u / rate;
}

// A reply without payload: 0 or a negative errno, as usbfs would return it.
BusReply Result(int result, uint32_t flags = 0) {
    BusReply reply;
    reply.response.result = result;
    reply.response.flags = flags;
    return reply;
}

}  // namespace

ChipBus::ChipBus(std::string devfs, std::string partitions, std::string sysfs, Transcript& transcript)
    : devfs_(std::move(devfs)), partitions_(std::move(partitions)), sysfs_(std::move(sysfs)), transcript_(transcript) {}

ChipBus::~ChipBus() = default;

bool ChipBus::PrepareSysfs(std::string& error) { return sysfs_.Prepare(error); }

std::string ChipBus::BusFolder(int bus) const {
    // Three digits with leading zeros, as usbfs names its folders: bus 1 becomes "001".
    char name[16];
    std::snprintf(name, sizeof(name), "%03d", bus);
    return devfs_ + "/" + name;
}

std::string ChipBus::DeviceFile(int bus, int devnum) const {
    char name[16];
    std::snprintf(name, sizeof(name), "%03d", devnum);
    return BusFolder(bus) + "/" + name;
}

// Works in stages on a copy of the profiles: ports, then device numbers, then slots, then files. A
// refusal in the first two stages leaves slots_ as it was; after that the new slots stay in the
// list even when a later step fails.
bool ChipBus::AddChips(const std::vector<Profile>& profiles, std::string& error) {
    std::vector<Profile> placed = profiles;
    // Chips that start off the bus may share a port with others (boards
    // plugged into one port one after another); `Plug` keeps one per port.
    std::set<std::string> ports;
    for (const Slot& slot : slots_) ports.insert(slot.port);
    for (const Profile& profile : placed) {
        // insert reports in `second` whether the port was new. The tests before it come first on
        // purpose: a chip that starts off the bus must not reserve its port in this pass.
        if (profile.plugged && !profile.port.empty() && !ports.insert(profile.port).second) {
            error = "two chips on port " + profile.port;
            return false;
        }
    }
    for (size_t i = 0; i < placed.size(); ++i) {
        Profile& profile = placed[i];
        if (!profile.port.empty()) {
            // Ports of chips that start off the bus are added here as well, so a port made up
            // below does not fall on one seen so far.
            ports.insert(profile.port);
            continue;
        }
        // The number counts chips over all buses, starting at 1: the third chip of an empty list,
        // on bus 1, gets "1-3".
        profile.port = std::to_string(profile.bus) + "-" + std::to_string(slots_.size() + i + 1);
        if (!ports.insert(profile.port).second) {
            error = "chip " + std::to_string(slots_.size() + i) + " would get port " + profile.port +
                    ", which another chip names: give it a 'port'";
            return false;
        }
    }
    for (Profile& profile : placed) {
        // A chip plugged in later gets its number when it arrives, as from the kernel.
        if (profile.devnum != 0 || profile.attach_after_ms > 0 || !profile.plugged) continue;
        // Starts at 2 because Linux gives number 1 to the bus's root hub. The search looks at all
        // new profiles, including later ones, so a number named by a profile is not taken by a
        // chip without one: 0, 2, 0 on one bus becomes 3, 2, 4.
        for (int candidate = 2; candidate <= kMaxDevnum && profile.devnum == 0; ++candidate) {
            bool used = false;
            for (const Profile& other : placed) used = used || (other.bus == profile.bus && other.devnum == candidate);
            for (const Slot& other : slots_) used = used || (other.bus == profile.bus && other.devnum == candidate);
            if (!used) profile.devnum = candidate;
        }
        if (profile.devnum == 0) {
            error = "no free device number on bus " + std::to_string(profile.bus);
            return false;
        }
    }
    const size_t first_new = slots_.size();
    const int64_t now = MonotonicNs();
    for (const Profile& profile : placed) {
        // slots_ grows in this loop, so this finds clashes with older chips as well as between two
        // new ones. Number 0 means none given yet and clashes with nothing.
        for (const Slot& other : slots_) {
            if (profile.devnum != 0 && other.bus == profile.bus && other.devnum == profile.devnum) {
                error = "two chips at bus " + std::to_string(profile.bus) + " device " + std::to_string(profile.devnum);
                return false;
            }
        }
        Slot slot;
        // The index equals the position in slots_; history_ and open_handles_ rely on that.
        slot.index = static_cast<int>(slots_.size());
        slot.chip = std::make_unique<Chip>(profile);
        slot.bus = profile.bus;
        slot.devnum = profile.devnum;
        slot.port = profile.port;
        // This comes before the delay: a chip that starts unplugged gets no arrival time, so
        // AttachDue leaves it alone and only Plug brings it in.
        if (!profile.plugged) {
            slot.present = false;
        } else if (profile.attach_after_ms > 0) {
            slot.present = false;
            slot.attach_at_ns = now + static_cast<int64_t>(profile.attach_after_ms) * kNsPerMs;
        }
        slots_.push_back(std::move(slot));
    }
    // A pass of its own, after all slots exist: slots_ no longer grows while `slot` refers into
    // it, and Attach can compare numbers with every chip.
    for (size_t i = first_new; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        const std::string chip_folder = partitions_ + "/chip" + std::to_string(slot.index);
        for (const auto& [name, size] : slot.chip->profile().partitions) {
            ::mkdir(partitions_.c_str(), 0755);
            ::mkdir(chip_folder.c_str(), 0755);
            const std::string path = chip_folder + "/" + name;
            // Without O_TRUNC an existing file keeps its content. ftruncate then sets the size: a
            // longer file is cut, a shorter one is extended with zeros.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
                error = "cannot create partition file " + path + ": " + std::strerror(errno);
                if (fd >= 0) ::close(fd);
                return false;
            }
            ::close(fd);
            slot.partition_files[name] = path;
        }
        // The chip gets its storage before Attach makes it visible.
        slot.chip->SetPartitionFiles(slot.partition_files);
        if (slot.present && !Attach(slot, error)) return false;
    }
    return true;
}

// The chip appears on the bus: its device file and its port's entry.
bool ChipBus::Attach(Slot& slot, std::string& error) {
    // A number set beforehand is kept unless a present chip on the same bus holds it. The slot
    // counts as present even if a later step here fails; Plug and AttachDue undo that themselves.
    bool taken = slot.devnum == 0;
    for (const Slot& other : slots_)
        taken = taken || (&other != &slot && other.present && other.bus == slot.bus && other.devnum == slot.devnum);
    if (taken) slot.devnum = NextDevnum(slot.bus);
    slot.attach_at_ns.reset();
    slot.present = true;
    // Stays recorded after the chip has left, so a request to the old address can still be logged
    // under the right chip.
    history_[{slot.bus, slot.devnum}] = slot.index;
    // Takes account of numbers that profiles chose, so the next one given out comes after them:
    // with chips at 2 and 3, the next arrival gets 4.
    last_devnum_[slot.bus] = std::max(last_devnum_[slot.bus], slot.devnum);
    const std::string folder = BusFolder(slot.bus);
    if (::mkdir(folder.c_str(), 0755) == 0) {
        // Only folders made here are noted, and only those are removed again in RemoveDeviceFiles.
        bus_folders_created_.insert(slot.bus);
    } else if (errno != EEXIST) {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    // The port entry comes second and is skipped when the device file could not be written.
    return WriteDeviceFile(slot, error) && PublishPort(slot, error);
}

ChipBus::Slot* ChipBus::SlotFor(const nlohmann::json& request, const char* what, std::string& error) {
    // The order of the tests matters: contains needs an object, and the type must be known before
    // the value is read as size_t. A negative or fractional index fails the unsigned test.
    if (!request.is_object() || !request.contains("chip") || !request["chip"].is_number_unsigned() ||
        request["chip"].get<size_t>() >= slots_.size()) {
        error = std::string(what) + ": 'chip' must name a chip index";
        return nullptr;
    }
    return &slots_[request["chip"].get<size_t>()];
}

bool ChipBus::Plug(const nlohmann::json& request, std::string& error) {
    Slot* slot = SlotFor(request, "plug", error);
    if (!slot) return false;
    const std::string name = "chip " + std::to_string(slot->index);
    if (slot->present) {
        error = name + " is plugged in already";
        return false;
    }
    // AddChips lets chips that are off the bus share a port, so one present chip per port has to
    // be ensured here.
    for (const Slot& other : slots_) {
        if (other.present && other.port == slot->port) {
            error = "port " + slot->port + " holds chip " + std::to_string(other.index) + ": unplug it first";
            return false;
        }
    }
    // Power comes back: the chip starts as its profile describes, its
    // storage (the partition files) kept.
    Profile profile = slot->chip->profile();
    slot->chip = std::make_unique<Chip>(std::move(profile));
    slot->chip->SetPartitionFiles(slot->partition_files);
    slot->claim.reset();
    // Back on the bus: the next number the bus gives out, as from the kernel.
    for (const auto& [address, index] : history_) {
        // A chip that has been on the bus before gives up its old number: one that was device 2
        // returns as 4 if 3 was the last given out. A chip arriving for the first time keeps the
        // number its profile names, if that is free.
        if (index == slot->index) slot->devnum = 0;
    }
    if (!Attach(*slot, error)) {
        // Attach may have got halfway, so whatever it published is taken back and the slot counts
        // as unplugged again.
        RemoveDeviceFile(*slot);
        sysfs_.Remove(slot->port);
        slot->present = false;
        return false;
    }
    return true;
}

bool ChipBus::Unplug(const nlohmann::json& request, std::string& error) {
    Slot* slot = SlotFor(request, "unplug", error);
    if (!slot) return false;
    // Also cancels an arrival that is still pending, so AttachDue does not bring the chip back
    // later. This happens even when the answer is that the chip is not plugged in.
    slot->attach_at_ns.reset();
    if (!slot->present) {
        error = "chip " + std::to_string(slot->index) + " is not plugged in";
        return false;
    }
    // What it was still writing lands in its storage before it goes.
    slot->chip->Settle();
    RemoveDeviceFile(*slot);
    sysfs_.Remove(slot->port);
    // Entries in open_handles_ stay. Further transfers on those handles get -ENODEV, and their
    // close is still logged.
    slot->present = false;
    slot->claim.reset();
    return true;
}

// Attaches the chips whose time has come and returns the milliseconds until the next one, or -1
// when none is waiting; that fits the timeout argument of poll.
int ChipBus::AttachDue() {
    const int64_t now = MonotonicNs();
    int64_t next = -1;
    for (Slot& slot : slots_) {
        if (!slot.attach_at_ns) continue;
        if (*slot.attach_at_ns <= now) {
            std::string error;
            // Attach has cleared the arrival time already, so a chip that fails here is reported
            // once and not tried again.
            if (!Attach(slot, error)) {
                std::fprintf(stderr, "vchip: %s\n", error.c_str());
                RemoveDeviceFile(slot);
                sysfs_.Remove(slot.port);
                slot.present = false;
            }
            continue;
        }
        const int64_t wait = *slot.attach_at_ns - now;
        if (next < 0 || wait < next) next = wait;
    }
    if (next < 0) return -1;
    // Rounds up: 1,200,000 ns become 2 ms. Rounding down would wake the caller too early, and a
    // rest below 1 ms would become 0 and make it spin.
    return static_cast<int>((next + kNsPerMs - 1) / kNsPerMs);
}

bool ChipBus::WriteDeviceFile(const Slot& slot, std::string& error) {
    return WriteWholeFile(DeviceFile(slot.bus, slot.devnum), BuildDescriptorFile(slot.chip->profile()), error);
}

bool ChipBus::PublishPort(const Slot& slot, std::string& error) {
    const Profile& profile = slot.chip->profile();
    return sysfs_.Publish(slot.port, slot.bus, slot.devnum, profile.vendor, profile.product, error);
}

void ChipBus::RemoveDeviceFile(const Slot& slot) { ::unlink(DeviceFile(slot.bus, slot.devnum).c_str()); }

void ChipBus::RemoveDeviceFiles() {
    for (const Slot& slot : slots_) {
        // A chip that is off the bus has no file, and its old number may belong to another chip by
        // now.
        if (!slot.present) continue;
        RemoveDeviceFile(slot);
        sysfs_.Remove(slot.port);
    }
    // rmdir removes only empty folders, so one that still holds something else stays.
    for (int bus : bus_folders_created_) ::rmdir(BusFolder(bus).c_str());
}

void ChipBus::RemoveSysfs() { sysfs_.RemoveAll(); }

bool ChipBus::ReplaceChips(const std::vector<Profile>& profiles, std::string& error) {
    // Comes first because it needs the slots and the list of created folders, both cleared below.
    RemoveDeviceFiles();
    for (const Slot& slot : slots_)
        for (const auto& [name, path] : slot.partition_files) ::unlink(path.c_str());
    slots_.clear();
    history_.clear();
    last_devnum_.clear();
    bus_folders_created_.clear();
    // These hold slot indexes, which would now point at different chips. A late close of such a
    // handle finds no entry and still returns 0.
    open_handles_.clear();
    return AddChips(profiles, error);
}

// As the kernel does: the number after the last one given out on the bus,
// wrapping after 127 and skipping numbers in use.
int ChipBus::NextDevnum(int bus) {
    int candidate = last_devnum_[bus];
    for (int tries = 0; tries < kMaxDevnum; ++tries) {
        // Steps through 1..127: 5 gives 6, and 127 gives 127 % 127 + 1 = 1.
        candidate = candidate % kMaxDevnum + 1;
        bool used = false;
        // Only present chips count, so the number of a chip that has left is used again once the
        // count comes round to it.
        for (const Slot& slot : slots_) used = used || (slot.present && slot.bus == bus && slot.devnum == candidate);
        if (!used) break;
    }
    last_devnum_[bus] = candidate;
    return candidate;
}

// Carries out what the last request did to the chip's place on the bus. It runs after the reply is
// made, so the request that caused the change still gets its normal result and only later ones see
// -ENODEV.
void ChipBus::ApplyBusChange(Slot& slot) {
    const BusChange change = slot.chip->TakeBusChange();
    if (change == BusChange::None || !slot.present) return;
    // Has to happen before devnum changes, since the file's name is made from it.
    RemoveDeviceFile(slot);
    slot.claim.reset();
    // No arrival time is set, so the chip stays away until Plug.
    if (change == BusChange::Vanish) {
        slot.present = false;
        sysfs_.Remove(slot.port);
        return;
    }
    slot.devnum = NextDevnum(slot.bus);
    // Recorded now, even if the arrival is delayed. Attach then keeps this number unless a present
    // chip has taken it in the meantime.
    history_[{slot.bus, slot.devnum}] = slot.index;
    if (const uint32_t delay = slot.chip->profile().reenumerate_after_ms; delay > 0) {
        // Off the bus until then, port entry and all; AttachDue brings it back.
        sysfs_.Remove(slot.port);
        slot.present = false;
        slot.attach_at_ns = MonotonicNs() + static_cast<int64_t>(delay) * kNsPerMs;
        return;
    }
    std::string error;
    // The device file first: a reader that follows the port's new number finds it.
    if (!WriteDeviceFile(slot, error) || !PublishPort(slot, error)) {
        std::fprintf(stderr, "vchip: %s\n", error.c_str());
        RemoveDeviceFile(slot);
        sysfs_.Remove(slot.port);
        slot.present = false;
    }
}

// Tells three cases apart: an address never given out (null, index -1), a chip that has left that
// address (null, but its index), and a chip that is there. The middle case lets callers log a
// request to a chip that is gone.
ChipBus::Slot* ChipBus::Find(int bus, int devnum, int& index) {
    index = -1;
    auto found = history_.find({bus, devnum});
    if (found == history_.end()) return nullptr;
    index = found->second;
    Slot& slot = slots_[static_cast<size_t>(index)];
    // After a change from 2 to 3, a handle on device 2 still leads to this slot, but the numbers
    // differ and it gets no chip.
    if (!slot.present || slot.devnum != devnum) return nullptr;  // that device has left the bus
    return &slot;
}

int ChipBus::ClaimFor(Slot& slot, HandleId handle, uint32_t interface) {
    if (interface != kOnlyInterface) return -ENOENT;
    // Claiming again with the same handle succeeds; another handle is refused until the first lets
    // go.
    if (slot.claim && *slot.claim != handle) return -EBUSY;
    slot.claim = handle;
    return 0;
}

BusReply ChipBus::Handle(uint64_t connection, const wire::Request& request, std::span<const uint8_t> payload) {
    // Clients number their handles themselves, so the connection is part of the identity: handle 1
    // of two connections is two handles.
    const HandleId handle{connection, request.handle};
    int index = -1;
    Slot* slot = Find(request.bus, request.devnum, index);
    using wire::MessageType;
    switch (request.type) {
        case MessageType::Open:
            if (index >= 0) {
                // Stored by slot index, not by address, so the close is credited to the right chip
                // even after its number has changed.
                open_handles_[{connection, request.handle}] = index;
                transcript_.Write({{"chip", index}, {"op", "open"}});
            }
            return Result(slot ? 0 : -ENODEV);
        case MessageType::Close: {
            // Looked up by handle, not through `slot`, because the chip may be gone by now.
            // Closing an unknown handle also returns 0.
            auto open = open_handles_.find({connection, request.handle});
            if (open != open_handles_.end()) {
                transcript_.Write({{"chip", open->second}, {"op", "close"}});
                Slot& owner = slots_[static_cast<size_t>(open->second)];
                if (owner.claim == handle) owner.claim.reset();
                open_handles_.erase(open);
            }
            return Result(0);
        }
        case MessageType::Claim:
        case MessageType::Release: {
            int result = -ENODEV;
            if (slot && request.type == MessageType::Claim) {
                result = ClaimFor(*slot, handle, request.number);
            } else if (slot) {
                // Only the handle that holds the claim can release it.
                result = (request.number == kOnlyInterface && slot->claim == handle) ? 0 : -EINVAL;
                if (result == 0) slot->claim.reset();
            }
            if (index >= 0)
                transcript_.Write({{"chip", index},
                                   {"op", request.type == MessageType::Claim ? "claim" : "release"},
                                   {"interface", request.number},
                                   {"result", result}});
            return Result(result);
        }
        case MessageType::Reset: {
            int result = -ENODEV;
            if (slot) {
                slot->chip->Reset();
                // Stays 0 even if the reset gives the chip a new number; the client notices at its
                // next request to the old one.
                result = 0;
            }
            if (index >= 0) transcript_.Write({{"chip", index}, {"op", "reset"}, {"result", result}});
            if (slot) ApplyBusChange(*slot);
            return Result(result);
        }
        case MessageType::Control:
            return Control(slot, index, handle, request, payload);
        case MessageType::Bulk:
            return Bulk(slot, index, handle, request, payload);
        default:
            return Result(-EINVAL);
    }
}

// Runs one control transfer and answers with the byte count or a negative errno. The handle is
// ignored, as no claim is needed here.
BusReply ChipBus::Control(Slot* slot, int index, HandleId, const wire::Request& request,
                          std::span<const uint8_t> payload) {
    const ControlSetup setup{request.request_type, request.request, request.value, request.index, request.length};
    if (!slot) {
        if (index >= 0) transcript_.Write(ControlEntry(index, request, setup.IsIn() ? std::span<const uint8_t>{} : payload, -ENODEV));
        return Result(-ENODEV);
    }
    const Outcome outcome = slot->chip->Control(setup, payload);
    BusReply reply;
    std::span<const uint8_t> logged = payload;
    switch (outcome.kind) {
        case Outcome::Kind::Complete:
            if (setup.IsIn()) {
                reply.payload = outcome.data;
                reply.response.result = static_cast<int32_t>(outcome.data.size());
                // A view into reply.payload, not a copy, so the payload must stay untouched until
                // the entry is written.
                logged = reply.payload;
            } else {
                reply.response.result = static_cast<int32_t>(outcome.accepted);
            }
            break;
        case Outcome::Kind::Error:
            reply.response.result = -outcome.error;
            if (setup.IsIn()) logged = {};
            break;
        case Outcome::Kind::Stall:
            reply.response.result = -ETIMEDOUT;
            // -ETIMEDOUT alone could also come from the Error case; the flag marks the stall.
            reply.response.flags = wire::kFlagStalled;
            if (setup.IsIn()) logged = {};
            break;
    }
    transcript_.Write(ControlEntry(index, request, logged, reply.response.result));
    ApplyBusChange(*slot);
    return reply;
}

BusReply ChipBus::Bulk(Slot* slot, int index, HandleId handle, const wire::Request& request,
                       std::span<const uint8_t> payload) {
    const auto endpoint = static_cast<uint8_t>(request.number);
    const bool in = (endpoint & kDirectionIn) != 0;
    auto log = [&](std::span<const uint8_t> data, int result) {
        if (index >= 0) transcript_.WriteBulk(index, endpoint, request.transfer_length, data, result, request.timeout);
    };
    if (!slot) {
        log(in ? std::span<const uint8_t>{} : payload, -ENODEV);
        return Result(-ENODEV);
    }
    // Checked before the claim below, so a wrong endpoint does not claim the interface as a side
    // effect.
    if (endpoint != kBulkInEndpoint && endpoint != kBulkOutEndpoint) {
        log(in ? std::span<const uint8_t>{} : payload, -ENOENT);
        return Result(-ENOENT);
    }
    // usbfs claims the endpoint's interface for a handle that has not.
    if (const int claimed = ClaimFor(*slot, handle, kOnlyInterface); claimed < 0) {
        log(in ? std::span<const uint8_t>{} : payload, claimed);
        return Result(claimed);
    }
    const Outcome outcome =
        in ? slot->chip->BulkIn(endpoint, request.transfer_length) : slot->chip->BulkOut(endpoint, payload);
    BusReply reply;
    switch (outcome.kind) {
        case Outcome::Kind::Complete:
            if (in) {
                reply.payload = outcome.data;
                reply.response.result = static_cast<int32_t>(outcome.data.size());
            } else {
                reply.response.result = static_cast<int32_t>(outcome.accepted);
            }
            // Based on the bytes that really moved, not on the length asked for.
            reply.response.link_ns = LinkTimeNs(slot->chip->profile().bulk_rate, reply.response.result);
            break;
        case Outcome::Kind::Error:
            reply.response.result = -outcome.error;
            break;
        case Outcome::Kind::Stall:
            reply.response.result = -ETIMEDOUT;
            reply.response.flags = wire::kFlagStalled;
            break;
    }
    log(in ? std::span<const uint8_t>(reply.payload) : payload, reply.response.result);
    ApplyBusChange(*slot);
    return reply;
}

// Cuts one long bulk transfer into URBs of `piece` bytes and sends each through Handle, so claims,
// transcript and bus changes work as for single ones. For example, 40,960 bytes in pieces of
// 16,384 become 16,384, 16,384 and 8,192.
BusReply ChipBus::HandleBatch(uint64_t connection, const wire::Request& request, std::span<const uint8_t> payload) {
    const bool in = (request.number & kDirectionIn) != 0;
    const uint32_t piece = request.length;
    const uint64_t total = request.transfer_length;
    // A piece of 0 would keep the loop from advancing, and an OUT payload shorter than the total
    // would let subspan run past its end.
    if (piece == 0 || (!in && payload.size() != total)) return Result(-EINVAL);
    std::vector<wire::UrbResult> results;
    std::vector<uint8_t> data;
    wire::Request urb = request;
    urb.type = wire::MessageType::Bulk;
    urb.length = 0;
    for (uint64_t done = 0; done < total;) {
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(piece, total - done));
        urb.transfer_length = length;
        const BusReply reply =
            Handle(connection, urb, in ? std::span<const uint8_t>{} : payload.subspan(done, length));
        // Recorded before the test that ends the loop, so the URB that failed or came up short is
        // the last record.
        results.push_back({reply.response.result, reply.response.flags, reply.response.link_ns});
        if (in && reply.response.result > 0) data.insert(data.end(), reply.payload.begin(), reply.payload.end());
        // If the second of three pieces brings only 100 bytes, the reply holds two records and
        // 16,384 + 100 bytes of data.
        if (reply.response.flags != 0 || reply.response.result != static_cast<int32_t>(length)) break;
        done += length;
    }
    BusReply reply;
    // The number of records, not of bytes. The payload is all records followed by the IN data, so
    // the reader needs this count to find where the data starts.
    reply.response.result = static_cast<int32_t>(results.size());
    // The structs are sent as raw bytes, so their layout is part of the protocol.
    const auto* records = reinterpret_cast<const uint8_t*>(results.data());
    reply.payload.reserve(results.size() * sizeof(wire::UrbResult) + data.size());
    reply.payload.assign(records, records + results.size() * sizeof(wire::UrbResult));
    reply.payload.insert(reply.payload.end(), data.begin(), data.end());
    return reply;
}

void ChipBus::Settle() {
    for (Slot& slot : slots_)
        if (slot.chip) slot.chip->Settle();
}

// Does for a lost connection what Close does for each handle. Claims are cleared in a separate
// loop by connection, because Bulk can claim for a handle that has no entry in open_handles_.
void ChipBus::DropConnection(uint64_t connection) {
    for (auto open = open_handles_.begin(); open != open_handles_.end();) {
        if (open->first.first != connection) {
            ++open;
            continue;
        }
        transcript_.Write({{"chip", open->second}, {"op", "close"}});
        open = open_handles_.erase(open);
    }
    for (Slot& slot : slots_)
        if (slot.claim && slot.claim->connection == connection) slot.claim.reset();
}

nlohmann::json ChipBus::Status() const {
    nlohmann::json chips = nlohmann::json::array();
    for (const Slot& slot : slots_) {
        nlohmann::json entry = slot.chip->Status();
        entry["index"] = slot.index;
        entry["bus"] = slot.bus;
        // For a chip that is off the bus this is the last number it had, or the one set aside for
        // it; `present` tells the difference.
        entry["devnum"] = slot.devnum;
        entry["port"] = slot.port;
        entry["present"] = slot.present;
        entry["claimed"] = slot.claim.has_value();
        nlohmann::json partitions = nlohmann::json::object();
        for (const auto& [name, path] : slot.partition_files) {
            // Starts at zero, so a file that cannot be examined is listed with size 0.
            struct stat status {};
            ::stat(path.c_str(), &status);
            partitions[name] = {{"file", path}, {"size", static_cast<uint64_t>(status.st_size)}};
        }
        entry["partitions"] = partitions;
        chips.push_back(entry);
    }
    return {{"devfs", devfs_}, {"chips", chips}};
}

bool ChipBus::AddFault(const nlohmann::json& request, std::string& error) {
    if (!request.is_object() || !request.contains("chip") || !request["chip"].is_number_unsigned() ||
        request["chip"].get<size_t>() >= slots_.size()) {
        error = "fault: 'chip' must name a chip index";
        return false;
    }
    // A missing "fault" becomes a JSON null, which leaves the verdict and the message to
    // ParseFaultRule.
    auto rule = ParseFaultRule(request.value("fault", nlohmann::json()), error);
    if (!rule) return false;
    // Added to the running chip, not to its stored profile. Plug builds a new chip from the
    // profile, so the fault does not survive that.
    slots_[request["chip"].get<size_t>()].chip->faults().Add(std::move(*rule));
    return true;
}

}  // namespace vchip

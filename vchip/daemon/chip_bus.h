// The daemon's chips on their virtual buses: the device files under the
// devfs folder, which handle has claimed which chip, and the translation of
// bridge requests into calls on the chip model, each written to the
// transcript. Re-enumeration and vanishing happen here, after the request
// that caused them has been answered by the model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_wire.h"
#include "daemon/sysfs_ports.h"
#include "daemon/transcript.h"
#include "model/chip.h"

namespace vchip {

// Who sent a request: a client connection and the device file descriptor
// inside that client.
struct HandleId {
    uint64_t connection = 0;
    int32_t fd = -1;
    auto operator<=>(const HandleId&) const = default;
};

struct BusReply {
    wire::Response response;
    std::vector<uint8_t> payload;  // IN data or JSON text
};

class ChipBus {
public:
    ChipBus(std::string devfs, std::string partitions, std::string sysfs, Transcript& transcript);
    ~ChipBus();

    // Creates the sysfs tree the chips' ports are published in.
    bool PrepareSysfs(std::string& error);
    // Creates the chips' partition files, and the device files and port
    // entries of those that are on the bus from the start.
    bool AddChips(const std::vector<Profile>& profiles, std::string& error);
    // Plugs in the chips whose attach time has come. Returns the milliseconds
    // until the next one is due, or -1 when none is waiting.
    int AttachDue();
    BusReply Handle(uint64_t connection, const wire::Request& request, std::span<const uint8_t> payload);
    // A BulkBatch: its URBs handled as separate Bulk requests, up to the first
    // that does not move its whole length.
    BusReply HandleBatch(uint64_t connection, const wire::Request& request, std::span<const uint8_t> payload);
    // A client went away: its handles are closed as the kernel would at exit.
    void DropConnection(uint64_t connection);
    // Lets every chip finish what it left for after the answer (Chip::Settle).
    void Settle();
    nlohmann::json Status() const;
    bool AddFault(const nlohmann::json& request, std::string& error);
    // {"chip": n}: the chip arrives on its port afresh (stage, memory and
    // faults as its profile says, storage kept) with a new device number;
    // refused while it or another chip is on that port.
    bool Plug(const nlohmann::json& request, std::string& error);
    // {"chip": n}: the chip leaves the bus (device file and port entry go;
    // its handles get ENODEV); its storage stays for `vchip dump`.
    bool Unplug(const nlohmann::json& request, std::string& error);
    // Removes the device files, port entries and bus folders this bus created.
    void RemoveDeviceFiles();
    // Removes the whole sysfs tree (the daemon is ending).
    void RemoveSysfs();
    // Takes every chip off the bus (device files, partition files, handles,
    // device-number history) and puts these on it instead, as a fresh start
    // would. Lets a test suite share one daemon and still start each test
    // from a known chip.
    bool ReplaceChips(const std::vector<Profile>& profiles, std::string& error);

private:
    struct Slot {
        int index = 0;
        std::unique_ptr<Chip> chip;
        int bus = 0;
        int devnum = 0;
        std::string port;
        bool present = true;
        std::optional<int64_t> attach_at_ns;  // not plugged in yet: due then (monotonic clock)
        std::optional<HandleId> claim;
        std::map<std::string, std::string> partition_files;
    };

    Slot* Find(int bus, int devnum, int& index);
    Slot* SlotFor(const nlohmann::json& request, const char* what, std::string& error);
    void ApplyBusChange(Slot& slot);
    int NextDevnum(int bus);
    bool Attach(Slot& slot, std::string& error);
    bool WriteDeviceFile(const Slot& slot, std::string& error);
    bool PublishPort(const Slot& slot, std::string& error);
    void RemoveDeviceFile(const Slot& slot);
    std::string BusFolder(int bus) const;
    std::string DeviceFile(int bus, int devnum) const;

    int ClaimFor(Slot& slot, HandleId handle, uint32_t interface);
    BusReply Control(Slot* slot, int index, HandleId handle, const wire::Request& request,
                     std::span<const uint8_t> payload);
    BusReply Bulk(Slot* slot, int index, HandleId handle, const wire::Request& request,
                  std::span<const uint8_t> payload);

    std::string devfs_;
    std::string partitions_;
    SysfsPorts sysfs_;
    Transcript& transcript_;
    std::vector<Slot> slots_;
    std::map<std::pair<int, int>, int> history_;  // every (bus, devnum) a chip ever had
    std::map<int, int> last_devnum_;             // per bus, the last number given out
    std::set<int> bus_folders_created_;
    std::map<std::pair<uint64_t, int32_t>, int> open_handles_;  // (connection, fd) -> chip
};

}  // namespace vchip

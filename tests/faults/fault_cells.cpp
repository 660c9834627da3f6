/*
 * Turns a list of USB requests with their results into fault cells, each a single fault placed at
 * one request of that conversation. DeriveCells goes through the requests once, in order, and
 * keeps its counts in a Walk: control requests set the context, and the bulk transfers after them
 * are judged by it. Faults name their place by occurrence counts that start at 1, so the list must
 * begin where the counting of the injecting side begins. The helpers build the fault's JSON and
 * the altered replies.
 */
#include "fault_cells.h"

#include <map>

#include "test_bytes.h"

namespace fault_matrix {

namespace {

using nlohmann::json;

// 129 is 0x81: endpoint 1 with the IN direction bit set.
constexpr int kEndpointIn = 129;
constexpr int kRequestReadMemory = 0x02;     // control IN: memory bytes
constexpr int kRequestReadLarge = 0x12;      // then bulk IN: memory bytes
constexpr int kRequestMediaRead = 0x33;      // then bulk IN: storage bytes
constexpr int kRequestTplStatus = 0x31;      // control IN: status text
constexpr int kRequestMediaWrite = 0x32;     // then bulk IN: block acknowledgement
constexpr int kRequestBulkCommand = 0x34;    // then bulk IN: busy and final replies
constexpr int kRequestBl2Announce = 0x60;    // then bulk IN: BL2's status word
// An announcement with this index is not counted as a block, and the answer to it gets a replaced
// reply instead of a wrong_ack fault.
constexpr int kBl2TrailerIndex = 511;        // wIndex of the trailer's announcement

// A well-formed answer that says no, as long as the answer it replaces.
std::string NegativeText(const char* text, size_t length) {
    std::string reply(text);
    // Pads with NUL bytes but does not cut: "FAIL" for a length of 8 gets four NULs, for a length
    // of 2 it keeps its four letters.
    reply.resize(length < reply.size() ? reply.size() : length, '\0');
    return test_bytes::TextHex(reply);
}

// The request's place (`base`) with a kind and its fields.
json Fault(json base, const char* kind, const json& fields = json::object()) {
    // `base` is a copy, so the caller can build several faults from the same place.
    base["kind"] = kind;
    for (const auto& [name, value] : fields.items()) base[name] = value;
    return base;
}

// XOR with a nonzero constant changes every byte and keeps the length: 00 becomes A5 and FF
// becomes 5A.
std::string Garble(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> garbled = bytes;
    for (uint8_t& byte : garbled) byte ^= 0xA5;
    return test_bytes::Hex(garbled);
}

// Where a request stands in its conversation, as the cells need it.
struct Walk {
    std::map<int, int> control_seen;  // bRequest -> requests so far
    std::map<int, int> bulk_seen;     // endpoint -> URBs so far
    // The control request that the following bulk transfers belong to, with its wIndex below; -1
    // before the first one.
    int last_control = -1;
    int last_index = 0;
    // This and the next two count the control requests of their sort so far, and serve as the
    // occurrence in faults placed by request instead of by endpoint.
    int media_blocks = 0;
    int bulk_commands = 0;
    int bl2_blocks = 0;
    bool reply_pending = false;  // no bulk IN since the last 0x32 / 0x34
};

}  // namespace

// The switch has no default, so a compiler that checks enum switches can report a kind without a
// name; "?" is left for values outside the enum.
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Error: return "error";
        case Kind::Stall: return "stall";
        case Kind::Short: return "short";
        case Kind::Garbled: return "garbled";
        case Kind::BusyForever: return "busy_forever";
        case Kind::WrongAck: return "wrong_ack";
        case Kind::Gone: return "gone";
    }
    return "?";
}

// `served_before` is the number of requests the chip has served before the first one in the list;
// only the Gone cells use it. Cells come out in request order, and garbled payloads are counted
// instead of becoming cells.
Derived DeriveCells(const std::vector<json>& requests, uint64_t served_before) {
    Derived derived;
    Walk walk;
    for (size_t index = 0; index < requests.size(); ++index) {
        const json& request = requests[index];
        const bool control = request["op"] == "control";
        // Missing fields read as 0 and as no bytes, so such a request gets no Short or Garbled
        // cell.
        const int result = request.value("result", 0);
        const std::vector<uint8_t> data = test_bytes::FromHex(request.value("data", std::string()));
        auto add = [&](Kind kind, json fault, std::string name) {
            derived.cells.push_back(Cell{index, kind, std::move(fault), std::move(name)});
        };

        if (control) {
            const int code = request["bRequest"].get<int>();
            // Bit 7 of bmRequestType is the direction: set means device to host.
            const bool in = (request["bmRequestType"].get<int>() & 0x80) != 0;
            const int occurrence = ++walk.control_seen[code];
            const std::string name = "control 0x" + test_bytes::Hex({static_cast<uint8_t>(code)}) + " #" +
                                     std::to_string(occurrence);
            const json base = {{"request", code}, {"occurrence", occurrence}};
            add(Kind::Error, Fault(base, "control_error", {{"errno", "EIO"}}), name);
            add(Kind::Stall, Fault(base, "control_stall"), name);
            // Half of a one-byte answer would be empty, so two bytes are the least; 13 bytes are
            // cut to 6. `data` must hold at least that half.
            if (in && result >= 2) {
                const std::vector<uint8_t> half(data.begin(), data.begin() + result / 2);
                add(Kind::Short, Fault(base, "reply", {{"data", test_bytes::Hex(half)}}), name);
            }
            if (in && !data.empty()) {
                // Memory bytes are content, not a protocol answer, so their garbling is only
                // counted.
                if (code == kRequestReadMemory) {
                    ++derived.payload_garbles_skipped;
                } else {
                    add(Kind::Garbled, Fault(base, "reply", {{"data", Garble(data)}}), name);
                }
            }
            if (in && code == kRequestTplStatus) {
                add(Kind::WrongAck,
                    Fault(base, "reply", {{"data", NegativeText("failed: injected fault", data.size())}}), name);
            }
            // The state is updated after this request's own cells, for the bulk transfers that
            // follow it.
            walk.last_control = code;
            walk.last_index = request.value("wIndex", 0);
            if (code == kRequestMediaWrite) ++walk.media_blocks;
            if (code == kRequestBulkCommand) ++walk.bulk_commands;
            if (code == kRequestBl2Announce && walk.last_index != kBl2TrailerIndex) ++walk.bl2_blocks;
            // Any other control request clears the flag, so a reply after it is not taken for the
            // earlier block's or command's.
            walk.reply_pending = code == kRequestMediaWrite || code == kRequestBulkCommand;
        } else {
            const int endpoint = request["endpoint"].get<int>();
            const bool in = endpoint == kEndpointIn;
            const int occurrence = ++walk.bulk_seen[endpoint];
            const std::string name =
                std::string(in ? "bulk IN" : "bulk OUT") + " #" + std::to_string(occurrence);
            const json base = {{"endpoint", endpoint}, {"occurrence", occurrence}};
            add(Kind::Error, Fault(base, "bulk_error", {{"errno", "EIO"}}), name);
            add(Kind::Stall, Fault(base, "bulk_missing"), name);
            if (result >= 2) add(Kind::Short, Fault(base, "bulk_short", {{"length", result / 2}}), name);
            // Holds for each bulk transfer until the next control request, so a large read split
            // over several transfers is payload throughout.
            const bool payload = walk.last_control == kRequestReadLarge || walk.last_control == kRequestMediaRead;
            if (in && !data.empty()) {
                if (payload) {
                    ++derived.payload_garbles_skipped;
                } else {
                    add(Kind::Garbled, Fault(base, "reply", {{"data", Garble(data)}}), name);
                }
            }
            if (in && walk.reply_pending) {
                // Busy for ever belongs to the whole block or command: placed
                // at its first reply.
                const bool media = walk.last_control == kRequestMediaWrite;
                // Placed by control request and its count, not by bulk transfer: for the third
                // 0x32 the occurrence is 3, however many bulk INs came before. The flag is set for
                // two requests only, so one that is not 0x32 is 0x34.
                add(Kind::BusyForever,
                    {{"kind", "busy_forever"},
                     {"request", media ? kRequestMediaWrite : kRequestBulkCommand},
                     {"occurrence", media ? walk.media_blocks : walk.bulk_commands}},
                    name);
                // Later replies to the same block or command get no second BusyForever cell.
                walk.reply_pending = false;
            }
            // Unlike BusyForever, a WrongAck cell is made for each bulk IN that follows the
            // control request. Blocks use the wrong_ack fault with the block's count; the trailer
            // and bulk commands get a negative text in place of this one reply.
            if (in && walk.last_control == kRequestMediaWrite) {
                add(Kind::WrongAck,
                    {{"kind", "wrong_ack"}, {"request", kRequestMediaWrite}, {"occurrence", walk.media_blocks}}, name);
            } else if (in && walk.last_control == kRequestBl2Announce && walk.last_index != kBl2TrailerIndex) {
                add(Kind::WrongAck,
                    {{"kind", "wrong_ack"}, {"request", kRequestBl2Announce}, {"occurrence", walk.bl2_blocks}}, name);
            } else if (in && walk.last_control == kRequestBl2Announce) {
                add(Kind::WrongAck, Fault(base, "reply", {{"data", NegativeText("FAIL", data.size())}}), name);
            } else if (in && walk.last_control == kRequestBulkCommand) {
                add(Kind::WrongAck,
                    Fault(base, "reply", {{"data", NegativeText("failed: injected fault", data.size())}}), name);
            }
        }
        // The chip leaves after serving the requests before this one.
        if (served_before + index >= 1) {
            // With 5 requests served before and index 2, the chip vanishes after 7. A total of 0
            // is left out, as nothing would have been served. The name carries the index from 0,
            // not an occurrence.
            add(Kind::Gone, {{"kind", "vanish"}, {"after", served_before + index}},
                control ? "control #" + std::to_string(index) : "bulk #" + std::to_string(index));
        }
    }
    return derived;
}

}  // namespace fault_matrix

/*
 * Turns a JSON chip description into a Profile, or into an error text that names the field at
 * fault. Small readers convert and range-check single values, and the two public parsers call them
 * field by field. A failed check leaves as an exception that the parsers catch, so bad input
 * reaches the caller as an empty optional. Fields left out keep the Profile's own defaults, or the
 * identify bytes, information page and BL2 requests built here. The port is checked against the
 * bus, so the bus has to be read before it.
 */
#include "model/profile.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "model/wire_bytes.h"

namespace vchip {

namespace {

// Thrown only inside this file and turned into the error text by ParseProfile.
struct FieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Because this never returns, ReadStage can end without a return statement and readers can use a
// value right after its check. Call it only beneath a function that catches FieldError.
[[noreturn]] void Fail(const std::string& field, const std::string& why) {
    throw FieldError("profile field '" + field + "': " + why);
}

// Numbers may be JSON integers or strings such as "0x5a3c" or "42".
uint64_t ReadNumber(const nlohmann::json& value, const std::string& field, uint64_t max) {
    uint64_t number = 0;
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and one above the int64_t maximum would be misread in the signed branch. A fraction such as
    // 1.5 matches neither and is refused at the end.
    if (value.is_number_unsigned()) {
        number = value.get<uint64_t>();
    } else if (value.is_number_integer()) {
        if (value.get<int64_t>() < 0) Fail(field, "must not be negative");
        number = static_cast<uint64_t>(value.get<int64_t>());
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        // strtoull reports overflow through errno but does not clear it on success, so a leftover
        // value would make a good number look bad.
        errno = 0;
        // Base 0 lets the prefix choose the base: "0x10" is 16, "10" is ten and "010" is octal, so
        // 8.
        number = std::strtoull(text.c_str(), &end, 0);
        // Empty text needs its own test, since `end` then already points at the closing NUL. "12k"
        // is refused because parsing stops at the k. A leading minus is refused because strtoull
        // would accept it and wrap "-1" to the largest 64-bit value.
        if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-')
            Fail(field, "'" + text + "' is not a number");
    } else {
        Fail(field, "must be a number");
    }
    // The callers pass a `max` that fits the type they cast the result to, so those narrowing
    // casts lose nothing. Raise a limit only together with the type of the field.
    if (number > max) Fail(field, "out of range (at most " + std::to_string(max) + ")");
    return number;
}

// Byte strings are hex text ("0a0b") or arrays of numbers 0..255.
std::vector<uint8_t> ReadBytes(const nlohmann::json& value, const std::string& field) {
    if (value.is_string()) {
        auto bytes = FromHex(value.get<std::string>());
        if (!bytes) Fail(field, "is not hex text");
        return *bytes;
    }
    if (!value.is_array()) Fail(field, "must be hex text or an array of bytes");
    std::vector<uint8_t> bytes;
    // Each element goes through ReadNumber, so strings such as "0x1f" work inside the array too,
    // and an error names the element, as in "password[3]".
    for (size_t i = 0; i < value.size(); ++i)
        bytes.push_back(static_cast<uint8_t>(ReadNumber(value[i], field + "[" + std::to_string(i) + "]", 255)));
    return bytes;
}

Stage ReadStage(const nlohmann::json& value, const std::string& field) {
    // A value that is not a string simply compares unequal and ends in Fail. Object keys are
    // passed in as well, because a std::string converts to a JSON string.
    if (value == "rom") return Stage::Rom;
    if (value == "bl2") return Stage::Bl2;
    if (value == "tpl") return Stage::Tpl;
    Fail(field, "must be \"rom\", \"bl2\" or \"tpl\"");
}

int ReadErrno(const nlohmann::json& value, const std::string& field) {
    static const std::map<std::string, int> kNames = {
        {"EPIPE", EPIPE},         {"EIO", EIO},         {"ETIMEDOUT", ETIMEDOUT},
        {"ENODEV", ENODEV},       {"EPROTO", EPROTO},   {"EOVERFLOW", EOVERFLOW},
        {"ESHUTDOWN", ESHUTDOWN}, {"EILSEQ", EILSEQ},   {"ECONNRESET", ECONNRESET},
        {"EREMOTEIO", EREMOTEIO}, {"EINVAL", EINVAL},   {"EBUSY", EBUSY}};
    if (value.is_string()) {
        // A name that is not in the table is not refused here. It goes on to ReadNumber, so the
        // text "32" works as a number while a misspelt name fails there as not a number.
        auto found = kNames.find(value.get<std::string>());
        if (found != kNames.end()) return found->second;
    }
    const uint64_t number = ReadNumber(value, field, 4095);
    // Zero means no error, so a failed transfer carrying it could not be told from a good one by
    // its number.
    if (number == 0) Fail(field, "must be a non-zero errno");
    return static_cast<int>(number);
}

const std::set<std::string> kBl2RequestKeys = {"tag", "offset", "size", "flags", "type", "seq", "raw"};
// A raw request block may be longer than the 512 bytes the host reads.
constexpr size_t kMaxBl2RawBlock = 4096;

// A kind must be listed here before a profile can use it, spelled exactly as FaultPlan or the
// conversation compares it.
const std::set<std::string> kFaultKinds = {
    "control_error", "control_stall", "bulk_error", "bulk_missing",
    "bulk_short",    "vanish",        "no_nul",     "reply",
    // Read by the conversations that know them.
    "wrong_ack", "busy_forever", "bl2_past_end", "bad_checksum"};

// Reads one fault rule. `field` is the path put in front of error texts, such as "faults[2]", so
// the same reader serves a rule in a profile and a rule on its own.
FaultRule ReadFault(const nlohmann::json& value, const std::string& field) {
    if (!value.is_object()) Fail(field, "must be an object");
    FaultRule rule;
    rule.raw = value;
    if (!value.contains("kind") || !value["kind"].is_string()) Fail(field + ".kind", "missing fault kind");
    rule.kind = value["kind"].get<std::string>();
    if (!kFaultKinds.count(rule.kind)) Fail(field + ".kind", "unknown fault kind '" + rule.kind + "'");
    static const std::set<std::string> kKeys = {"kind", "request", "endpoint", "occurrence", "count",
                                                "errno", "length", "after", "data", "text", "note"};
    for (auto& [key, item] : value.items()) {
        (void)item;
        // The four kinds that conversations read may carry keys of their own. Those pass unchecked
        // and are kept only in rule.raw; for the other kinds an unlisted key is an error.
        if (!kKeys.count(key) && rule.kind != "wrong_ack" && rule.kind != "busy_forever" &&
            rule.kind != "bl2_past_end" && rule.kind != "bad_checksum")
            Fail(field + "." + key, "unknown field");
    }
    if (value.contains("request")) rule.request = static_cast<uint8_t>(ReadNumber(value["request"], field + ".request", 255));
    if (value.contains("endpoint")) rule.endpoint = static_cast<uint8_t>(ReadNumber(value["endpoint"], field + ".endpoint", 255));
    if (value.contains("occurrence")) {
        rule.occurrence = static_cast<uint32_t>(ReadNumber(value["occurrence"], field + ".occurrence", 0xFFFFFFFF));
        // FaultPlan raises its counter before it compares, so the first match is number 1. With
        // occurrence 0 and count 1 the test 1 < 0 + 1 would fail and the rule would never fire.
        if (rule.occurrence == 0) Fail(field + ".occurrence", "counts from 1");
    }
    if (value.contains("count")) {
        // Tested before ReadNumber, which refuses negative numbers. The rule then fires on every
        // match from its occurrence on. The text "-1" does not equal the number and is refused.
        if (value["count"] == -1) rule.count = -1;
        else rule.count = static_cast<int64_t>(ReadNumber(value["count"], field + ".count", 0xFFFFFFFF));
    }
    // Only these two kinds end a transfer with an errno. EPIPE, the number Linux uses for a
    // stalled endpoint, stands in when none is given.
    if (rule.kind == "control_error" || rule.kind == "bulk_error")
        rule.error = value.contains("errno") ? ReadErrno(value["errno"], field + ".errno") : EPIPE;
    else if (value.contains("errno"))
        Fail(field + ".errno", "only for control_error and bulk_error");
    if (value.contains("length")) rule.length = static_cast<uint32_t>(ReadNumber(value["length"], field + ".length", 0xFFFFFFFF));
    if (value.contains("after")) rule.after = static_cast<uint32_t>(ReadNumber(value["after"], field + ".after", 0xFFFFFFFF));
    if (value.contains("data")) rule.data = ReadBytes(value["data"], field + ".data");
    if (value.contains("text")) {
        if (!value["text"].is_string()) Fail(field + ".text", "must be a string");
        const std::string text = value["text"].get<std::string>();
        // This comes after `data`, so the text wins when a rule gives both. No closing NUL is
        // added.
        rule.data.assign(text.begin(), text.end());
    }
    // Only the presence of a key is checked, so an empty array or an empty text is a valid, empty
    // reply.
    if (rule.kind == "reply" && !value.contains("data") && !value.contains("text"))
        Fail(field + ".data", "a reply fault needs the reply bytes");
    // Guarantees that a no_nul rule has at least one byte, and that the default byte is not zero.
    if (rule.kind == "no_nul" && rule.data.empty()) rule.data = {'x'};
    if (rule.kind == "vanish" && !value.contains("after")) Fail(field + ".after", "missing request count");
    return rule;
}

}  // namespace

// Accepts the bus number, a dash and one to seven port numbers joined by dots, each 1 to 255
// without a leading zero. On bus 1, "1-2.3" passes, while "1-0", "1-2." and "2-1" do not.
bool IsPortPathOnBus(const std::string& text, int bus) {
    constexpr int kMaxPort = 255;
    constexpr int kMaxTiers = 7;
    const std::string prefix = std::to_string(bus) + "-";
    if (text.rfind(prefix, 0) != 0) return false;
    size_t at = prefix.size();
    for (int tier = 1; tier <= kMaxTiers; ++tier) {
        const size_t start = at;
        int number = 0;
        // The loop stops once the number passes 255, so a long run of digits cannot overflow:
        // "99999" stops at 999. The range test after the loop then refuses it.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && number <= kMaxPort)
            number = number * 10 + (text[at++] - '0');
        if (at == start || text[start] == '0' || number > kMaxPort) return false;
        if (at == text.size()) return true;
        if (text[at++] != '.') return false;
    }
    return false;
}

// Closes the default request list in ParseProfile. The fields not set here keep the defaults of
// Bl2Request.
Bl2Request Bl2EndRequest() {
    Bl2Request end;
    end.tag = "BL2E";
    end.type = 1;
    return end;
}

const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::Rom: return "rom";
        case Stage::Bl2: return "bl2";
        case Stage::Tpl: return "tpl";
    }
    // Reached only for a value outside the enum. With no default case, compilers can warn when a
    // new stage is missing from the switch.
    return "rom";
}

// All eight bytes are present, which leaves the identify conversation room to fill in bytes 4 and
// 5 in the boot ROM. It leaves a reply of fewer than six bytes as it is.
std::vector<uint8_t> DefaultIdentify(Stage stage) {
    // Version 2.3.0 with the stage in byte 3; idVer 0x203 takes the chip id
    // from chip-information page 1.
    switch (stage) {
        case Stage::Rom: return {0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        case Stage::Bl2: return {0x02, 0x03, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
        case Stage::Tpl: return {0x02, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    }
    return {};
}

// The page is zero except for the family number at bytes 4 to 7 and the chip id at bytes 20 to 31,
// which counts up from 0xA0 to 0xAB.
std::vector<uint8_t> DefaultChipInfoPage1() {
    std::vector<uint8_t> page(64, 0);
    StoreLe32(page.data() + 4, 40);  // chip family 40: password sent once
    for (int i = 0; i < 12; ++i) page[20 + i] = static_cast<uint8_t>(0xA0 + i);  // chip id
    return page;
}

// Parses a single rule outside a profile. `error` is written only on failure, so test the returned
// optional and not the text.
std::optional<FaultRule> ParseFaultRule(const nlohmann::json& json, std::string& error) {
    try {
        return ReadFault(json, "fault");
    } catch (const FieldError& failure) {
        error = failure.what();
    } catch (const nlohmann::json::exception& failure) {
        error = std::string("fault: ") + failure.what();
    }
    return std::nullopt;
}

// Stops at the first bad field and drops the partly filled profile, so the caller gets a complete
// one or none. `error` stays untouched on success.
std::optional<Profile> ParseProfile(const nlohmann::json& json, std::string& error) {
    try {
        if (!json.is_object()) Fail("(top)", "a profile is a JSON object");
        static const std::set<std::string> kKeys = {
            "bus",      "devnum",   "vendor", "product",          "bcd_device", "stage", "identify",
            "pages",    "password", "memory", "bl2_load_address", "partitions", "faults", "name",
            "tpl_replies", "bulk_busy", "media_busy", "bl2_requests", "port", "bulk_rate", "attach_after_ms",
            "plugged", "reenumerate_after_ms"};
        // Runs before the fields are read, so a misspelt key is reported instead of quietly
        // leaving a default in force. A new field must be added to kKeys as well as read below.
        for (auto& [key, value] : json.items()) {
            (void)value;
            if (!kKeys.count(key)) Fail(key, "unknown field");
        }
        Profile profile;
        if (json.contains("bus")) {
            profile.bus = static_cast<int>(ReadNumber(json["bus"], "bus", 9999));
            if (profile.bus == 0) Fail("bus", "bus numbers start at 1");
        }
        if (json.contains("devnum")) {
            profile.devnum = static_cast<int>(ReadNumber(json["devnum"], "devnum", 127));
            // A USB device address has 7 bits, and 0 is the address a device answers on before it
            // is given its own.
            if (profile.devnum == 0) Fail("devnum", "device numbers are 1..127");
        }
        if (json.contains("vendor")) profile.vendor = static_cast<uint16_t>(ReadNumber(json["vendor"], "vendor", 0xFFFF));
        if (json.contains("product")) profile.product = static_cast<uint16_t>(ReadNumber(json["product"], "product", 0xFFFF));
        if (json.contains("bcd_device")) profile.bcd_device = static_cast<uint16_t>(ReadNumber(json["bcd_device"], "bcd_device", 0xFFFF));
        if (json.contains("stage")) profile.stage = ReadStage(json["stage"], "stage");

        // The defaults go in first, so a profile that overrides one stage keeps the others. The
        // cast relies on the Stage values running from 0 to kStageCount - 1, as they also index
        // the array.
        for (int s = 0; s < kStageCount; ++s) profile.identify[s] = DefaultIdentify(static_cast<Stage>(s));
        if (json.contains("identify")) {
            const auto& identify = json["identify"];
            if (!identify.is_object()) Fail("identify", "must be an object of stage -> bytes");
            for (auto& [key, value] : identify.items()) {
                const Stage stage = ReadStage(key, "identify." + key);
                auto bytes = ReadBytes(value, "identify." + key);
                // The identify conversation cuts its reply to 8 bytes, so anything longer would be
                // lost without notice.
                if (bytes.size() > 8) Fail("identify." + key, "at most 8 bytes");
                profile.identify[static_cast<int>(stage)] = bytes;
            }
        }

        profile.pages[1] = DefaultChipInfoPage1();
        if (json.contains("pages")) {
            const auto& pages = json["pages"];
            if (!pages.is_object()) Fail("pages", "must be an object of page index -> bytes");
            for (auto& [key, value] : pages.items()) {
                const std::string field = "pages." + key;
                // JSON object keys are text, so the key is wrapped as a JSON string to reach the
                // text branch of ReadNumber. "1" and "0x1" therefore name the same page.
                const auto index = static_cast<uint16_t>(ReadNumber(nlohmann::json(key), field, 0xFFFF));
                // null takes a page away, which is how a profile drops the default page 1. A
                // request for it then fails with EPIPE.
                if (value.is_null()) {
                    profile.pages.erase(index);
                    continue;
                }
                auto bytes = ReadBytes(value, field);
                if (bytes.size() > 64) Fail(field, "a page holds at most 64 bytes");
                profile.pages[index] = bytes;
            }
        }

        // null counts as no password, the same as leaving the key out. An empty array is
        // different: it sets a password of zero bytes, and the boot ROM then reports that one is
        // needed.
        if (json.contains("password") && !json["password"].is_null()) {
            auto bytes = ReadBytes(json["password"], "password");
            if (bytes.size() > 64) Fail("password", "at most 64 bytes");
            profile.password = bytes;
        }

        if (json.contains("memory")) {
            const auto& memory = json["memory"];
            if (!memory.is_array()) Fail("memory", "must be an array of {address, data}");
            for (size_t i = 0; i < memory.size(); ++i) {
                const std::string field = "memory[" + std::to_string(i) + "]";
                if (!memory[i].is_object() || !memory[i].contains("address") || !memory[i].contains("data"))
                    Fail(field, "needs address and data");
                MemoryPreload preload;
                preload.address = static_cast<uint32_t>(ReadNumber(memory[i]["address"], field + ".address", 0xFFFFFFFF));
                preload.data = ReadBytes(memory[i]["data"], field + ".data");
                // The sum is taken in 64 bits so that it cannot wrap. Data may end exactly at the
                // top: 16 bytes at 0xFFFFFFF0 give 0x100000000 and pass, 17 do not.
                if (preload.address + static_cast<uint64_t>(preload.data.size()) > 0x100000000ULL)
                    Fail(field + ".data", "runs past the end of the 32-bit address space");
                profile.memory.push_back(std::move(preload));
            }
        }

        if (json.contains("bl2_load_address"))
            profile.bl2_load_address = static_cast<uint32_t>(ReadNumber(json["bl2_load_address"], "bl2_load_address", 0xFFFFFFFF));

        if (json.contains("partitions")) {
            const auto& partitions = json["partitions"];
            if (!partitions.is_object()) Fail("partitions", "must be an object of name -> size");
            for (auto& [name, size] : partitions.items()) {
                const std::string field = "partitions." + name;
                // What is refused here could not serve as the name of a single directory entry.
                if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
                    Fail(field, "not a usable partition name");
                // The size is limited to 1 << 40 bytes, which is 1 TiB; a size of 0 is accepted.
                profile.partitions[name] = ReadNumber(size, field, 1ULL << 40);
            }
        }

        if (json.contains("faults")) {
            const auto& faults = json["faults"];
            if (!faults.is_array()) Fail("faults", "must be an array of fault objects");
            // The order of the array is kept and matters: when several rules fire at once,
            // FaultPlan returns the earliest.
            for (size_t i = 0; i < faults.size(); ++i)
                profile.faults.push_back(ReadFault(faults[i], "faults[" + std::to_string(i) + "]"));
        }
        if (json.contains("tpl_replies")) {
            const auto& replies = json["tpl_replies"];
            if (!replies.is_array()) Fail("tpl_replies", "must be an array of {prefix, reply, busy}");
            for (size_t i = 0; i < replies.size(); ++i) {
                const std::string field = "tpl_replies[" + std::to_string(i) + "]";
                const auto& item = replies[i];
                if (!item.is_object() || !item.contains("prefix") || !item["prefix"].is_string() ||
                    !item.contains("reply") || !item["reply"].is_string())
                    Fail(field, "needs prefix and reply texts");
                // The busy count starts at 0, which is what an entry without "busy" keeps.
                TplReply reply{item["prefix"].get<std::string>(), item["reply"].get<std::string>(), 0};
                if (item.contains("busy")) reply.busy = static_cast<uint32_t>(ReadNumber(item["busy"], field + ".busy", 1000000));
                profile.tpl_replies.push_back(std::move(reply));
            }
        }
        if (json.contains("bulk_busy")) profile.bulk_busy = static_cast<uint32_t>(ReadNumber(json["bulk_busy"], "bulk_busy", 1000000));
        if (json.contains("media_busy")) profile.media_busy = static_cast<uint32_t>(ReadNumber(json["media_busy"], "media_busy", 1000000));
        if (json.contains("port")) {
            if (!json["port"].is_string()) Fail("port", "must be a port path such as \"1-2.3\"");
            profile.port = json["port"].get<std::string>();
            // profile.bus has its final value by now, from the JSON or the default. With bus 3,
            // "3-2" passes and "1-2" is refused.
            if (!IsPortPathOnBus(profile.port, profile.bus))
                Fail("port", "'" + profile.port + "' is not a port path on bus " + std::to_string(profile.bus) +
                                 " (such as \"" + std::to_string(profile.bus) + "-2.3\")");
        }
        // Beyond 10 GB/s a pace is below what the bridge can measure anyway.
        if (json.contains("bulk_rate")) profile.bulk_rate = ReadNumber(json["bulk_rate"], "bulk_rate", 10'000'000'000ULL);
        // The delay is limited to 3,600,000 ms, one hour. The one for re-enumeration below is
        // limited to one minute.
        if (json.contains("attach_after_ms"))
            profile.attach_after_ms = static_cast<uint32_t>(ReadNumber(json["attach_after_ms"], "attach_after_ms", 3'600'000));
        if (json.contains("plugged")) {
            if (!json["plugged"].is_boolean()) Fail("plugged", "must be true or false");
            profile.plugged = json["plugged"].get<bool>();
        }
        if (json.contains("reenumerate_after_ms"))
            profile.reenumerate_after_ms =
                static_cast<uint32_t>(ReadNumber(json["reenumerate_after_ms"], "reenumerate_after_ms", 60'000));
        if (json.contains("bl2_requests")) {
            const auto& requests = json["bl2_requests"];
            if (!requests.is_array()) Fail("bl2_requests", "must be an array of request blocks");
            for (size_t i = 0; i < requests.size(); ++i) {
                const std::string field = "bl2_requests[" + std::to_string(i) + "]";
                const auto& item = requests[i];
                if (!item.is_object()) Fail(field, "must be an object");
                Bl2Request request;
                if (item.contains("tag")) {
                    // The type test has to come first: reading another type as a string would
                    // throw the library's own exception, whose text does not name this field.
                    if (!item["tag"].is_string() || item["tag"].get<std::string>().size() > 4) Fail(field + ".tag", "at most 4 characters");
                    request.tag = item["tag"].get<std::string>();
                }
                if (item.contains("offset")) request.offset = static_cast<uint32_t>(ReadNumber(item["offset"], field + ".offset", 0xFFFFFFFF));
                if (item.contains("size")) request.size = static_cast<uint32_t>(ReadNumber(item["size"], field + ".size", 0xFFFFFFFF));
                if (item.contains("flags")) request.flags = static_cast<uint8_t>(ReadNumber(item["flags"], field + ".flags", 255));
                if (item.contains("type")) request.type = static_cast<uint8_t>(ReadNumber(item["type"], field + ".type", 255));
                if (item.contains("seq")) request.seq = static_cast<uint32_t>(ReadNumber(item["seq"], field + ".seq", 0xFFFFFFFF));
                // `raw` is optional, so an empty block given here stays distinct from no raw block
                // at all. The other fields are read and kept beside it.
                if (item.contains("raw")) {
                    request.raw = ReadBytes(item["raw"], field + ".raw");
                    if (request.raw->size() > kMaxBl2RawBlock) Fail(field + ".raw", "at most 4096 bytes");
                }
                for (auto& [key, unused] : item.items()) {
                    (void)unused;
                    if (!kBl2RequestKeys.count(key)) Fail(field + "." + key, "unknown field");
                }
                profile.bl2_requests.push_back(request);
            }
        } else {
            // Without the key the chip asks for one 65536-byte piece and then sends the end block.
            // A list in the profile is taken as it stands: no end block is added, and an empty
            // array stays empty.
            Bl2Request first;
            first.size = 65536;
            profile.bl2_requests = {first, Bl2EndRequest()};
        }
        return profile;
    } catch (const FieldError& failure) {
        error = failure.what();
    } catch (const nlohmann::json::exception& failure) {
        // Catches what the JSON library itself throws. Such a text carries only the general
        // "profile: " prefix, because the failing field is not known here.
        error = std::string("profile: ") + failure.what();
    }
    return std::nullopt;
}

}  // namespace vchip

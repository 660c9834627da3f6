// The usage text of `update`.
#include <cstdio>

#include "update_cli.h"

namespace {

// This text is both the first and the last entry of the table below, so one edit changes the top
// and the bottom of the help together. Both entries count towards the 35 that the static_assert
// checks; adding or dropping a usage line means changing that number too, and a comma lost between
// two entries stops the build because the literals merge into one.
constexpr const char kBanner[] =
    "====>Zorvane update USB tool(Ver 1.7.4) Jun  8 2020<=============";

// Some long lines are written as two adjacent literals: one line each.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
constexpr const char* const kUsageLines[] = {
    kBanner,
    "update\t<command>\t[device name]\t<arg0>\t<arg1>\t<arg2>\t...",
    "\nCommon Commands:",
    "update <partition>: Burn a partition with a partition image",
    "update <mwrite>   : Burn data to media or memory",
    "update <mread>    : Dump a data from media or memory to pc and save as a file",
    "update <tplcmd>   : like bulkcmd",
    "update <bulkcmd>  : pass and exec a command platform bootloader can support",
    "update <write>    : Down a file to memory",
    "update <run>      : Run code from memory address",
    "update <read>     : Dump data from memory:",
    "update <wreg>     : set one 32bits reg:",
    "update <rreg>     : Dump data from reg:",
    "update <password> : unlock chip:",
    "update <chipinfo> : get chip info at page index:",
    "update <chipid>   : get chip id",
    "update <bl2_boot> : boot fip format u-boot.bin",
    "\nCommon Commands format:",
    "update partition partName imgFilePath [imgFileFmt] [sha1VeryFile]",
    "\t\te.g.--\tupdate partition boot z:\\a\\b\\boot.img [normal] //format normal is optional",
    "\t\te.g.--\tupdate partition system z:\\xxxx\\system.img [sparse] //format sparse is "
    "optional",
    "\t\te.g.--\tupdate partition upgrade z:\\xxxx\\upgrade.ubifs.img ubifs //format ubifs is "
    "MANDATORY",
    "\nupdate bulkcmd \"burning cmd or u-boot cmd\"",
    "\t\te.g.--\tupdate bulkcmd \"disk_intial 0\" //cmd to init flash for usb burning",
    "\t\te.g.--\tupdate bulkcmd \"printenv\" //uboot command 'printenv'",
    "\nupdate mread store/mem partName/memAddress",
    "\t\te.g.--\tupdate mread store boot normal 0x200000 d:\\boot.dump //upload 32M of boot "
    "partition in path d:\\boot.dump",
    "\t\te.g.--\tupdate mread mem 0x1080000 normal d:\\mem_2M.dump //upload 2M memory at "
    "address 0x1080000 in path d:\\mem_2M.dump",
    "\t\te.g.--\tupdate chipinfo pageIndex dumpFilePath nBytes startOffset",
    "\nupdate cwr/write filePath memAddress [nBytes] [fileOffset]",
    "\t\te.g.--\tupdate cwr/write z:/u-boot.bin 0xffa0000 0x10000",
    "\t\te.g.--\tupdate cwr/write z:/u-boot.bin.usb.bl2 0xffa0000",
    "\t\te.g.--\tupdate write z:/u-boot.bin.usb.tpl 0x200c000",
    "\t\te.g.--\tupdate write z:/u-boot.bin 0x200c000 0 0xc000",
    kBanner,
};
// NOLINTEND(bugprone-suspicious-missing-comma)

static_assert(sizeof kUsageLines / sizeof kUsageLines[0] == 35, "the usage text has 35 lines");

}  // namespace

// Reached for help or an empty command line before the port setting is checked, so a malformed
// UPDATE_USB_PORT does not block it. The routing table also calls it for an unknown sub-command or
// too few words, and there the caller, not this function, decides the exit code.
extern "C" void update_help(void) {
    for (const char* line : kUsageLines) {
        // The newline is added here, so entries carry none at their end. Five entries start with
        // their own newline to set off a section, which makes 40 console lines out of 35 entries.
        std::printf("%s\n", line);
    }
}

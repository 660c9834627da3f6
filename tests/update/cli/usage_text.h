// The usage text, line by line as a C++ literal (each line ends in a newline).
#pragma once

namespace cli_test {

// Holds the complete usage screen as one character array, which a test can compare byte for byte
// with printed output. The adjacent literals join at compile time, so a screen line split over two
// literals carries its newline only in the last piece. Blank lines come from a newline at the
// start of a literal, tabs are written as \t, and each backslash of a sample path is doubled, so
// z:\\a\\b\\boot.img prints with single ones. The same banner opens and closes the text. The array
// also holds a terminating zero, so sizeof is one more than the printed length.
inline constexpr char kUsageText[] =
    "====>Zorvane update USB tool(Ver 1.7.4) Jun  8 2020<=============\n"
    "update\t<command>\t[device name]\t<arg0>\t<arg1>\t<arg2>\t...\n"
    "\nCommon Commands:\n"
    "update <partition>: Burn a partition with a partition image\n"
    "update <mwrite>   : Burn data to media or memory\n"
    "update <mread>    : Dump a data from media or memory to pc and save as a file\n"
    "update <tplcmd>   : like bulkcmd\n"
    "update <bulkcmd>  : pass and exec a command platform bootloader can support\n"
    "update <write>    : Down a file to memory\n"
    "update <run>      : Run code from memory address\n"
    "update <read>     : Dump data from memory:\n"
    "update <wreg>     : set one 32bits reg:\n"
    "update <rreg>     : Dump data from reg:\n"
    "update <password> : unlock chip:\n"
    "update <chipinfo> : get chip info at page index:\n"
    "update <chipid>   : get chip id\n"
    "update <bl2_boot> : boot fip format u-boot.bin\n"
    "\nCommon Commands format:\n"
    "update partition partName imgFilePath [imgFileFmt] [sha1VeryFile]\n"
    "\t\te.g.--\tupdate partition boot z:\\a\\b\\boot.img [normal] //format normal is optional\n"
    "\t\te.g.--\tupdate partition system z:\\xxxx\\system.img [sparse] //format sparse is "
    "optional\n"
    "\t\te.g.--\tupdate partition upgrade z:\\xxxx\\upgrade.ubifs.img ubifs //format ubifs is "
    "MANDATORY\n"
    "\nupdate bulkcmd \"burning cmd or u-boot cmd\"\n"
    "\t\te.g.--\tupdate bulkcmd \"disk_intial 0\" //cmd to init flash for usb burning\n"
    "\t\te.g.--\tupdate bulkcmd \"printenv\" //uboot command 'printenv'\n"
    "\nupdate mread store/mem partName/memAddress\n"
    "\t\te.g.--\tupdate mread store boot normal 0x200000 d:\\boot.dump //upload 32M of boot "
    "partition in path d:\\boot.dump\n"
    "\t\te.g.--\tupdate mread mem 0x1080000 normal d:\\mem_2M.dump //upload 2M memory at address "
    "0x1080000 in path d:\\mem_2M.dump\n"
    "\t\te.g.--\tupdate chipinfo pageIndex dumpFilePath nBytes startOffset\n"
    "\nupdate cwr/write filePath memAddress [nBytes] [fileOffset]\n"
    "\t\te.g.--\tupdate cwr/write z:/u-boot.bin 0xffa0000 0x10000\n"
    "\t\te.g.--\tupdate cwr/write z:/u-boot.bin.usb.bl2 0xffa0000\n"
    "\t\te.g.--\tupdate write z:/u-boot.bin.usb.tpl 0x200c000\n"
    "\t\te.g.--\tupdate write z:/u-boot.bin 0x200c000 0 0xc000\n"
    "====>Zorvane update USB tool(Ver 1.7.4) Jun  8 2020<=============\n";

}  // namespace cli_test

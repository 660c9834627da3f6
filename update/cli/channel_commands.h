// Command-line steps that the dispatcher does itself: the status read, the
// bulk command and the mass-storage commands.
#pragma once

namespace zrv::cli {

// tplstat: one status read, printed. Always -1036.
int tplstat_command(void* device);
// bulkcmd: `text` as a bulk command. 0; -1326 the command failed; -1319 the
// text does not fit the 64-byte block (nothing sent).
int bulkcmd_command(void* device, const char* text);
// msdev, msget (set_command false) and msset (true) on the whole command
// line; the mass-storage type is never found. 0 (usage text of msdev/msget)
// or -1036.
int mass_storage_command(int argc, char** argv, bool set_command);

}  // namespace zrv::cli

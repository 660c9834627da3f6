// The output file of a memory dump or an upload. Opened with "wb", written
// piece by piece and closed once; a dump that does not finish (a failed read,
// write or close) removes what it wrote, so no file is left looking complete
// when it is not. Only a regular file that this run created is removed: a
// device, a pipe, a link or a file that was there before is left alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace zrv::cli {

class DumpFile {
  public:
    DumpFile() = default;
    ~DumpFile() { discard(); }
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;

    // False when the file cannot be opened for writing.
    bool open(const char* path);
    // Writes all `length` bytes; returns how many went out.
    std::size_t write(const void* data, std::size_t length);
    // Closes the finished file; false when the data did not reach it (the
    // file is then removed).
    bool finish();
    // Closes and removes an unfinished file; nothing once finished.
    void discard();
    // True when discard (or a failed finish) removed the file.
    bool removed() const { return removed_; }

  private:
    void remove_if_ours();

    std::FILE* file_ = nullptr;
    std::string path_;
    bool created_ = false;  // made by this run, as a new regular file
    dev_t device_ = 0;      // what was created, so a path changed since is left alone
    ino_t inode_ = 0;
    bool removed_ = false;
};

}  // namespace zrv::cli

// The output file of a memory dump. Opened with "wb", written piece by piece
// and closed once; a dump that does not finish (a failed read, write or
// close) removes what it wrote, so no file is left looking complete when it
// is not. Only regular files are removed: a device or pipe named as the
// output is left alone.
#pragma once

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

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
    bool regular_ = false;
};

}  // namespace zrv::cli

// Removal of the unpack folder with plain system calls: the same code serves
// a normal exit and a signal handler, where opendir, malloc and stdio may not
// be used.
#include "unpack_dir.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace {

// Folders below the unpack folder are only what a flow made itself; a tree
// deeper than this is left (the walk keeps one small buffer per level on the
// stack of whatever it interrupted).
constexpr int kMaxDepth = 16;
constexpr std::size_t kEntryBufferSize = 1024;

// The owned folder: written once before `owned` is set, read by the handler.
char owned_path[4096];
volatile sig_atomic_t owned = 0;

// The record getdents64 fills.
struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

bool is_dot(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

int remove_below(int folder, int depth);

// Removes the entry `name` of `folder`, a folder with what it holds. 0 or -1.
int remove_entry(int folder, const char* name, int depth) {
    if (unlinkat(folder, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR || depth >= kMaxDepth) return -1;
    const int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) return -1;
    const int below = remove_below(inner, depth + 1);
    close(inner);
    if (unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return below;
    return -1;
}

// Empties the open folder. Removing entries while reading the folder may
// make the reading skip some, so it reads again from the start until a pass
// removes nothing.
int remove_below(int folder, int depth) {
    alignas(linux_dirent64) char buffer[kEntryBufferSize];
    int result = 0;
    for (bool removed = true; removed;) {
        removed = false;
        result = 0;
        if (lseek(folder, 0, SEEK_SET) != 0) return -1;
        for (;;) {
            const long got = syscall(SYS_getdents64, folder, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0) result = -1;
                break;
            }
            for (long offset = 0; offset < got;) {
                const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer + offset);
                offset += entry->d_reclen;
                if (is_dot(entry->d_name)) continue;
                if (remove_entry(folder, entry->d_name, depth) == 0) {
                    removed = true;
                } else {
                    result = -1;
                }
            }
        }
    }
    return result;
}

void remove_at_exit() {
    if (unpack_dir_remove() != 0) {
        ZRV_LOG_ERR("Fail remove unpack dir %s: it may hold the chip password, remove it by hand\n", owned_path);
    }
}

}  // namespace

int remove_tree(const char* path) {
    // openat, like every call here: it also runs from an exit handler, after
    // the static objects of a preloaded library that wraps open may be gone.
    const int folder = openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return errno == ENOENT ? 0 : -1;
    const int below = remove_below(folder, 0);
    close(folder);
    if (unlinkat(AT_FDCWD, path, AT_REMOVEDIR) == 0 || errno == ENOENT) return below;
    return -1;
}

void unpack_dir_own(const std::string& path) {
    if (owned != 0 || path.size() >= sizeof owned_path) return;
    std::memcpy(owned_path, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    owned = 1;
    std::atexit(remove_at_exit);
}

int unpack_dir_remove() {
    if (owned == 0) return 0;
    return remove_tree(owned_path);
}

// Preloaded into `update` by the password tests: notes every usleep on stdout
// (as "[usleep N]", straight to the descriptor, so it lands between what the
// program flushed before and prints after) and then sleeps through the next
// definition in line, the virtual-time bridge.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

extern "C" int usleep(useconds_t microseconds) {
    char note[48];
    const int n =
        std::snprintf(note, sizeof note, "[usleep %u]", static_cast<unsigned>(microseconds));
    if (n > 0) {
        const ssize_t written = write(STDOUT_FILENO, note, static_cast<size_t>(n));
        (void)written;
    }
    using Usleep = int (*)(useconds_t);
    auto next = reinterpret_cast<Usleep>(dlsym(RTLD_NEXT, "usleep"));
    return next != nullptr ? next(microseconds) : -1;
}

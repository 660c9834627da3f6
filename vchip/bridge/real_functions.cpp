/*
 * Finds the definitions that the bridge's own functions hide and keeps their addresses in one
 * table. The first call of Real() fills it through Lookup, and later calls return the same table.
 */
#include "bridge/real_functions.h"

#include <dlfcn.h>

namespace vchip::bridge {

namespace {

template <typename Function>
void Resolve(Function& slot, const char* name) {
    // RTLD_NEXT searches only the objects loaded after this one; a default search could find the
    // bridge's own wrapper, which would then call itself without end.
    slot = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

RealFunctions Lookup() {
    RealFunctions real{};
    Resolve(real.ioctl, "ioctl");
    Resolve(real.open, "open");
    Resolve(real.open64, "open64");
    Resolve(real.openat, "openat");
    Resolve(real.close, "close");
    Resolve(real.select, "select");
    Resolve(real.nanosleep, "nanosleep");
    Resolve(real.usleep, "usleep");
    Resolve(real.sleep, "sleep");
    Resolve(real.clock_nanosleep, "clock_nanosleep");
    Resolve(real.clock_gettime, "clock_gettime");
    Resolve(real.usb_bulk_read, "usb_bulk_read");
    Resolve(real.usb_bulk_write, "usb_bulk_write");
    return real;
}

}  // namespace

const RealFunctions& Real() {
    static const RealFunctions real = Lookup();
    return real;
}

}  // namespace vchip::bridge

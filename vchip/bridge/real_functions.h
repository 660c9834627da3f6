// The libc functions that the bridge replaces, looked up once behind it.
#pragma once

#include <sys/select.h>
#include <sys/types.h>

#include <ctime>

namespace vchip::bridge {

// Pointers to the hidden functions; one stays null when its symbol is not found. The open variants
// take the mode as a fixed argument, so callers pass 0 when no file is created.
struct RealFunctions {
    int (*ioctl)(int, unsigned long, void*);
    int (*open)(const char*, int, mode_t);
    int (*open64)(const char*, int, mode_t);
    int (*openat)(int, const char*, int, mode_t);
    int (*close)(int);
    int (*select)(int, fd_set*, fd_set*, fd_set*, timeval*);
    int (*nanosleep)(const timespec*, timespec*);
    int (*usleep)(useconds_t);
    unsigned int (*sleep)(unsigned int);
    int (*clock_nanosleep)(clockid_t, int, const timespec*, timespec*);
    int (*clock_gettime)(clockid_t, timespec*);
    // Null when no later object provides libusb-0.1; the wrappers test for this and return
    // -ENOSYS.
    int (*usb_bulk_read)(void*, int, char*, int, int);
    int (*usb_bulk_write)(void*, int, const char*, int, int);
};

const RealFunctions& Real();

}  // namespace vchip::bridge

// Boot-mode devices belong to root unless the udev rule shipped with the tools
// hands them to the user; without it every request fails the same way, so the
// fix is explained once, on standard error, away from the console messages
// that scripts read.
#include "ZrvAccessHint.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

bool g_hint_printed = false;

}  // namespace

void zrv_hint_if_access_denied(int error) {
    if ((error != EACCES && error != EPERM) || g_hint_printed) return;
    g_hint_printed = true;
    fprintf(stderr,
            "update: no permission to use the USB device (%s).\n"
            "update: install the udev rule 60-zorvane-usb-boot.rules (from the packaging folder, or\n"
            "update: /usr/lib/udev/rules.d/ of the package) into /etc/udev/rules.d/, run\n"
            "update: 'sudo udevadm control --reload-rules', add yourself to the group plugdev and\n"
            "update: replug the board; or run update as root.\n",
            strerror(error));
}

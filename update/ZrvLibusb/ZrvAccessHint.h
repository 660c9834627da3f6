// The advice printed when the operating system refuses the device to us.
#pragma once

// When `error` (an errno value) says that the user lacks the rights to open or
// claim the device (EACCES, EPERM), prints on standard error what is wrong
// and how to fix it, once per run; other errors print nothing. The console
// messages of the link are left as they are.
void zrv_hint_if_access_denied(int error);

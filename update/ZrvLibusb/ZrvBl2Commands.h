// The two BL2 commands as the command line calls them. Kept apart from the
// protocol's header so that callers above the link see no libusb types: the
// device is the untyped discovery reference.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Serves BL2's requests from the FIP image argv[0] until BL2 reports its end
// (0). `timeout` is not used. -1173 link not opened, -1179 no image path,
// -1187 image not opened, -1195 a request could not be fetched, -1210 a data
// request failed, -1109 BL2 reported an error.
int Zrv_Libusb_bl2_boot(void* device, int timeout, int argc, const char** argv);

// Serves exactly one data request from the FIP image argv[0], with `timeout`
// (ms) on the control requests; 0 when served, whatever BL2 said of the
// checksum. -877 link, -891 no path, -896 image not opened, -907 start
// request, -918 request block, -926 not a data request, -933 status word not
// sent, -948/-981 announcement, -954 image too short, -960 data not sent, -968
// data block not accepted, -991 trailer not sent.
int Zrv_Libusb_bl2_test(void* device, int timeout, int argc, const char** argv);

#ifdef __cplusplus
}
#endif

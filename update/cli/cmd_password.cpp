// `update password file`: unlocks the chip with at most 64 bytes from a file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ZrvLibusb.h"
#include "chip_page.h"
#include "console.h"
#include "update_cli.h"

namespace {

using namespace zrv::cli;

// The chip takes a password of at most 64 bytes in one control transfer.
constexpr long long kPasswordMaxSize = 64;
// Chips of family 39 or below take the password only on a second sending,
// 5 seconds after the first.
constexpr uint32_t kSendTwiceMaxFamily = 39;
constexpr useconds_t kSecondSendPauseUs = 5'000'000;

constexpr int kOpenFailed = -1;
constexpr int kTooLarge = -497;
constexpr int kShortRead = -506;
constexpr int kFamilyUnknown = -512;

// Shown as the file name when the command line names none.
constexpr char kNoFileName[] = "(none)";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The password bytes live only here and are wiped when the command ends.
struct PasswordBuffer {
    char bytes[kPasswordMaxSize] = {};
    ~PasswordBuffer() { explicit_bzero(bytes, sizeof bytes); }
};

// Size of an open regular file, or -1 when it has none (a folder, a pipe).
long long regular_file_size(std::FILE* file) {
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<long long>(info.st_size);
}

int report_open_failure(const char* name) {
    print_error_tag(488);
    zrv_printf("Open file %s failed\n", name);
    return kOpenFailed;
}

}  // namespace

extern "C" int update_sub_cmd_set_password(ZrvUsbRomRW* record, char** list, int count) {
    if (count < 1) {
        return report_open_failure(kNoFileName);
    }
    const char* path = list[0];
    File file(std::fopen(path, "rb"));
    if (!file) {
        return report_open_failure(path);
    }
    const long long size = regular_file_size(file.get());
    if (size < 0) {
        return report_open_failure(path);
    }
    if (size > kPasswordMaxSize) {
        print_error_tag(495);
        zrv_printf("size of file(%s) is %lld too large!!\n", path, size);
        return kTooLarge;
    }
    PasswordBuffer password;
    const std::size_t read =
        std::fread(password.bytes, 1, static_cast<std::size_t>(size), file.get());
    if (static_cast<long long>(read) < size) {
        print_error_tag(504);
        zrv_printf("FAil in read pwd file (%s), rdLen(%d) != TotalFileSz(%d)\n", path,
                   static_cast<int>(read), static_cast<int>(size));
        return kShortRead;
    }
    file.reset();

    uint32_t family = 0;
    if (_update_get_chip_family(record, &family) != 0) {
        print_error_tag(511);
        zrv_printf("Fail in get chip family\n");
        return kFamilyUnknown;
    }

    const int length = static_cast<int>(size);
    int result =
        Zrv_Libusb_Password(record->hDevice, password.bytes, length, kDirectRequestTimeoutMs);
    if (family <= kSendTwiceMaxFamily) {
        std::printf("Setting PWD..");
        std::fflush(stdout);
        usleep(kSecondSendPauseUs);
        if (result >= 0) {
            result = Zrv_Libusb_Password(record->hDevice, password.bytes, length,
                                         kDirectRequestTimeoutMs);
        }
    }
    std::printf("Pwd returned %d\n", result);
    return result >= 0 ? 0 : result;
}

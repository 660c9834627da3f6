// `update password file`: unlocks the chip with at most 64 bytes from a file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ZrvDirectRequests.h"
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

// These three results are not derived from their sites' numbers (488, 495,
// 504): they are the tool's documented results.
constexpr int kOpenFailed = -1;
constexpr int kTooLarge = -497;
constexpr int kShortRead = -506;

// Shown as the file name when the command line names none.
constexpr char kNoFileName[] = "(none)";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The password bytes live only here and are wiped when the command ends.
struct PasswordBuffer {
    char bytes[kPasswordMaxSize + 1] = {};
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
    report_at(488, "Open file %s failed\n", name);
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
        report_at(495, "size of file(%s) is %lld too large!!\n", path, size);
        return kTooLarge;
    }
    // Some files report a size other than what they hold (/proc files report
    // 0): read one byte past the limit and refuse any difference, so that a
    // truncated or empty password is never sent.
    PasswordBuffer password;
    const std::size_t read = std::fread(password.bytes, 1, sizeof password.bytes, file.get());
    if (static_cast<long long>(read) != size) {
        report_at(504, "FAil in read pwd file (%s), rdLen(%d) != TotalFileSz(%d)\n", path,
                  static_cast<int>(read), static_cast<int>(size));
        return kShortRead;
    }
    file.reset();

    uint32_t family = 0;
    if (_update_get_chip_family(record, &family) != 0) {
        return fail_at(511, "Fail in get chip family\n");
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

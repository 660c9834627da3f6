// A user without rights to the device: the kernel refuses the read-write open
// of the device file, libusb falls back to a read-only one, and usbfs refuses
// the claim. `update` keeps its console messages and explains the fix on
// standard error. As root the run drops to the user nobody; as another user
// the device file is made read-only.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli_device_test.h"

namespace cli_test {
namespace {

namespace fs = std::filesystem;

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr uid_t kNobody = 65534;

const std::string kHint =
    "update: no permission to use the USB device (Operation not permitted).\n"
    "update: install the udev rule 60-zorvane-usb-boot.rules (from the packaging folder, or\n"
    "update: /usr/lib/udev/rules.d/ of the package) into /etc/udev/rules.d/, run\n"
    "update: 'sudo udevadm control --reload-rules', add yourself to the group plugdev and\n"
    "update: replug the board; or run update as root.\n";

class PermissionTest : public CliDeviceTest {
  protected:
    // The command line that runs `update` without rights to the device file,
    // or empty when this machine cannot arrange that.
    std::vector<std::string> Unprivileged(const std::vector<std::string>& args) {
        const std::string device = DevfsPath() + "/001/002";
        std::vector<std::string> argv;
        if (::getuid() == 0) {
            if (::access(kSetpriv, X_OK) != 0) return {};
            // nobody must reach the folders, the daemon's socket and the binary.
            const std::string state = StateDir();
            for (const std::string& folder :
                 {Dir(), state.substr(0, state.rfind('/')), state, DevfsPath(), DevfsPath() + "/001"})
                ::chmod(folder.c_str(), 0755);
            ::chmod((StateDir() + "/vchip.sock").c_str(), 0666);
            // The build tree may lie where nobody cannot enter (a home or a
            // mktemp folder of mode 0700): nobody runs copies of the program
            // and the bridge from a folder made for it.
            const std::string copies = Dir() + "/for-nobody";
            std::string bridge;
            for (const std::string& line : Environment())
                if (line.rfind("LD_PRELOAD=", 0) == 0) bridge = line.substr(11, line.find(':') - 11);
            std::error_code error;
            fs::create_directory(copies, error);
            fs::copy_file(vchip_test::UpdateBinary(), copies + "/update", error);
            fs::copy_file(bridge, copies + "/libvchip_bridge.so", error);
            if (error || bridge.empty()) {
                ADD_FAILURE() << "cannot copy update and the bridge for nobody: " << error.message();
                return {};
            }
            for (const std::string& path : {copies, copies + "/update", copies + "/libvchip_bridge.so"})
                ::chmod(path.c_str(), 0755);
            // Every process on the way preloads the copy: setpriv, once it is nobody, too.
            environment_ = {"LD_PRELOAD=" + copies + "/libvchip_bridge.so"};
            argv = {kSetpriv, "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                    "--clear-groups", copies + "/update"};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        } else if (::chmod(device.c_str(), 0444) != 0) {
            return {};
        }
        argv.push_back(vchip_test::UpdateBinary());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // What Unprivileged's command line needs in its environment.
    std::vector<std::string> environment_;
};

TEST_F(PermissionTest, NoRightsToTheDeviceExplainsTheUdevRule) {
    StartChip(RomChip({2, 3, 5, 0}));
    const std::vector<std::string> argv = Unprivileged({"identify"});
    if (argv.empty()) GTEST_SKIP() << "cannot run without rights to the device file here";

    // The device file keeps what the daemon made of it: root's (or ours), mode 0644.
    struct stat status {};
    ASSERT_EQ(::stat((DevfsPath() + "/001/002").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, ::getuid());

    const auto denied = Run(argv, "", environment_);
    EXPECT_NE(denied.out.find("[LUSB]Fail in claim interface, ret[-1], err[could not claim interface 0: "
                              "Operation not permitted]\n"),
              std::string::npos)
        << denied.out;
    EXPECT_EQ(denied.err, kHint);
    EXPECT_NE(denied.status, 0);
    // Nothing reached the chip.
    ExpectNoRequests();
    for (const auto& entry : Transcript()) EXPECT_NE(entry["op"], "claim") << entry.dump();

    EXPECT_EQ(denied.out.find("update:"), std::string::npos) << "the hint stays off standard output";

    // With rights, the same command works.
    ::chmod((DevfsPath() + "/001/002").c_str(), 0644);
    const auto allowed = RunUpdate({"identify"});
    EXPECT_EQ(allowed.status, 0) << allowed.out;
    EXPECT_EQ(allowed.err, "");
}

}  // namespace
}  // namespace cli_test

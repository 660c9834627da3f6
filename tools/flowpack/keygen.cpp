// flowpack keygen: a fresh key and IV from the kernel's random source, written
// to a new file only its owner can read.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "flow_key.h"
#include "flowpack_commands.h"
#include "image_sign.h"

namespace {

constexpr mode_t kKeyFileMode = 0600;

// getrandom may return fewer bytes than asked when interrupted.
bool fill_random(uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // Asks for what is still missing: with 20 of 32 bytes filled, the next call wants 12 at
        // offset 20. On failure errno is left for the caller's message.
        const ssize_t got = getrandom(data + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// A write may take fewer bytes than given, so the pointer and the size move on together until
// nothing is left.
bool write_all(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

int flowpack_keygen(const std::vector<std::string>& arguments) {
    flowpack_options options;
    if (!flowpack_parse_options(arguments, flowpack_option_set{.mac = true, .sign_flag = true}, options)) {
        return kExitUsage;
    }
    // The option set lets both flags through, so their combination is refused here: one run makes
    // one kind of key file.
    if (options.positional.size() != 1 || (options.mac && options.sign)) {
        std::fputs("flowpack: usage: flowpack keygen [--mac | --sign] KEYFILE\n", stderr);
        return kExitUsage;
    }
    const char* path = options.positional[0].c_str();
    std::string text;
    std::string verify_line;
    if (options.sign) {
        // The signing key is the Ed25519 seed; stations get only its public key.
        uint8_t seed[kSignSeedSize];
        uint8_t public_key[kVerifyKeySize];
        // The result is kept so that the seed is wiped on both outcomes before the function can
        // return.
        const bool random = fill_random(seed, sizeof seed);
        if (random) {
            image_sign::public_key_of(seed, public_key);
            text = flow_sign_key_format(seed, public_key);
            // Holds the public half only; it is printed at the end, once the key file is stored.
            verify_line = flow_verify_line(public_key);
        }
        flow_key_wipe(seed, sizeof seed);
        if (!random) {
            std::fprintf(stderr, "flowpack: no random bytes from the system: %s\n", std::strerror(errno));
            return kExitFailed;
        }
    } else {
        flow_key key{};
        key.has_mac = options.mac;
        if (!fill_random(key.key, sizeof key.key) || !fill_random(key.iv, sizeof key.iv) ||
            (key.has_mac && !fill_random(key.mac, sizeof key.mac))) {
            std::fprintf(stderr, "flowpack: no random bytes from the system: %s\n", std::strerror(errno));
            return kExitFailed;
        }
        // From here `text` carries the secret, and it is wiped both when the file cannot be
        // created and after the write.
        text = flow_key_format(key);
        flow_key_wipe(&key, sizeof key);
    }

    // The key's folder (usually pkgburner_config/ beside pkgburner) may not
    // exist yet on a fresh installation.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // With an error code the call does not throw. A folder that could not be made gets no message
    // here; the open below then fails and reports the reason.
    std::error_code folder_error;
    if (!folder.empty() && std::filesystem::create_directories(folder, folder_error)) {
        std::printf("flowpack: created folder %s\n", folder.c_str());
    }
    // O_EXCL makes the check for an existing file and its creation one step, so a key already
    // there is neither truncated nor replaced, even if two runs race for the same name.
    const int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kKeyFileMode);
    if (descriptor < 0) {
        // Saved at once, since later calls may change errno before the message is printed.
        const int error = errno;
        flow_key_wipe(text.data(), text.size());
        if (error == EEXIST) {
            std::fprintf(stderr, "flowpack: %s exists; a key file is never overwritten\n", path);
        } else {
            std::fprintf(stderr, "flowpack: cannot create %s: %s\n", path, std::strerror(error));
        }
        return kExitFailed;
    }
    // The umask may only have removed bits; make the mode exact.
    const bool written = fchmod(descriptor, kKeyFileMode) == 0 && write_all(descriptor, text.data(), text.size()) &&
                         fsync(descriptor) == 0;
    // Keeps the reason of a failed fchmod, write or fsync, which the close below could replace.
    const int error = errno;
    flow_key_wipe(text.data(), text.size());
    // close stands first so that it runs even when the write failed. If only close failed, the
    // message takes errno from it; otherwise it takes the saved value.
    if (close(descriptor) != 0 || !written) {
        std::fprintf(stderr, "flowpack: cannot write %s: %s\n", path, std::strerror(written ? errno : error));
        // O_EXCL means this run created the file, so removing the incomplete one does not cost an
        // older key, and the same command can be run again.
        unlink(path);
        return kExitFailed;
    }
    if (options.sign) {
        std::printf("flowpack: new signing key written to %s; keep it off the stations.\n"
                    "Add this line to the key file of every station that must accept only images it signed:\n%s\n",
                    path, verify_line.c_str());
        return kExitOk;
    }
    std::printf("flowpack: new key%s written to %s\n", options.mac ? " and MAC key" : "", path);
    return kExitOk;
}

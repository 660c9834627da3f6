/*
 * Streams a file once, in 1 MiB pieces, through libcrypto's incremental SHA-256 and turns the
 * digest into hex text. The two deleters close the file and free the context on every return path.
 * `hex` is touched only after the final step succeeds, so a failed call leaves the caller's string
 * as it was.
 */
#include "file_sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kPiece = 1 << 20;

struct file_close {
    void operator()(FILE* file) const { std::fclose(file); }
};
struct digest_free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

bool compute_file_sha256(const std::string& path, std::string& hex, std::string& error) {
    std::unique_ptr<FILE, file_close> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, digest_free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        error = "libcrypto cannot compute SHA-256";
        return false;
    }
    std::vector<unsigned char> piece(kPiece);
    for (;;) {
        const std::size_t count = std::fread(piece.data(), 1, piece.size(), file.get());
        if (count > 0 && EVP_DigestUpdate(context.get(), piece.data(), count) != 1) {
            error = "libcrypto cannot compute SHA-256";
            return false;
        }
        // A short count means end of file or a read error, told apart by ferror below. A file of
        // exactly 1 MiB takes a second read, which returns 0.
        if (count < piece.size()) break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (std::ferror(file.get()) || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        error = std::ferror(file.get()) ? "cannot read the file" : "libcrypto cannot compute SHA-256";
        return false;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa3 becomes 'a', then '3'.
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xf];
    }
    return true;
}

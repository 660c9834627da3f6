// Loads libcrypto by its run-time name (the one the headers belong to), with
// the same search as a linked library: the program's run path first.
#include "libcrypto.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

namespace {

#define ZRV_TEXT_OF(x) #x
#define ZRV_TEXT(x) ZRV_TEXT_OF(x)
constexpr char kLibraryName[] = "libcrypto.so." ZRV_TEXT(OPENSSL_VERSION_MAJOR);

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

bool load(libcrypto_api& api) {
    void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    const bool bound = bind(library, "OPENSSL_init_crypto", api.init_crypto) &&
                       bind(library, "EVP_CIPHER_fetch", api.cipher_fetch) &&
                       bind(library, "EVP_CIPHER_CTX_new", api.cipher_ctx_new) &&
                       bind(library, "EVP_CIPHER_CTX_free", api.cipher_ctx_free) &&
                       bind(library, "EVP_CipherInit_ex", api.cipher_init) &&
                       bind(library, "EVP_CIPHER_CTX_set_padding", api.cipher_set_padding) &&
                       bind(library, "EVP_CipherUpdate", api.cipher_update) &&
                       bind(library, "EVP_MD_fetch", api.md_fetch) && bind(library, "EVP_MD_free", api.md_free) &&
                       bind(library, "EVP_MD_CTX_new", api.md_ctx_new) &&
                       bind(library, "EVP_MD_CTX_free", api.md_ctx_free) &&
                       bind(library, "EVP_DigestInit_ex", api.digest_init) &&
                       bind(library, "EVP_DigestUpdate", api.digest_update) &&
                       bind(library, "EVP_DigestFinal_ex", api.digest_final);
    if (!bound) {
        dlclose(library);
        return false;
    }
    // Parsing the system's configuration, and the provider search it starts,
    // cost milliseconds and concern nothing the host uses.
    return api.init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                               OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                           nullptr) == 1;
}

}  // namespace

const libcrypto_api* libcrypto() {
    static libcrypto_api api{};
    static const bool loaded = load(api);
    return loaded ? &api : nullptr;
}

// libcrypto, loaded on first use rather than linked: the flow host needs it
// only for AES on CPUs without AES instructions and for a flow's SHA-256 of a
// file, and loading and relocating it costs more than the rest of a small run.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

// The functions of libcrypto the flow host calls, with their own types.
struct libcrypto_api {
    decltype(&OPENSSL_init_crypto) init_crypto;
    decltype(&EVP_CIPHER_fetch) cipher_fetch;
    decltype(&EVP_CIPHER_CTX_new) cipher_ctx_new;
    decltype(&EVP_CIPHER_CTX_free) cipher_ctx_free;
    decltype(&EVP_CipherInit_ex) cipher_init;
    decltype(&EVP_CIPHER_CTX_set_padding) cipher_set_padding;
    decltype(&EVP_CipherUpdate) cipher_update;
    decltype(&EVP_MD_fetch) md_fetch;
    decltype(&EVP_MD_free) md_free;
    decltype(&EVP_MD_CTX_new) md_ctx_new;
    decltype(&EVP_MD_CTX_free) md_ctx_free;
    decltype(&EVP_DigestInit_ex) digest_init;
    decltype(&EVP_DigestUpdate) digest_update;
    decltype(&EVP_DigestFinal_ex) digest_final;
};

// libcrypto, loaded at the first call (thread-safe) and set up without the
// system's OpenSSL configuration; null when the library or any of these
// functions cannot be had. It stays loaded for the rest of the run.
const libcrypto_api* libcrypto();

// The Lua side of the flow host and the resource image installer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <lua.hpp>

#include "res_image.h"

// Results of the image installer beyond the fixed ones (-62 magic, -66 image
// larger than the file, -74 CRC, -106 file item not written): each rejects an
// image before any access outside its buffer, before writing outside the
// unpack folder, or, with a MAC key, before installing an image not made with it.
inline constexpr int kImageBufferTooSmall = -63;   // file shorter than the header
inline constexpr int kImageSizeBelowHeader = -67;  // img_size < 64 (negative included)
inline constexpr int kImageAreaPastBuffer = -68;   // last encrypted block past the file end
inline constexpr int kImageMacMissing = -75;       // MAC key given, image without a MAC
inline constexpr int kImageMacMismatch = -76;      // MAC key given, MAC does not match
inline constexpr int kImageMacUnavailable = -77;   // the MAC could not be computed
inline constexpr int kImageTablePastEnd = -78;     // item table runs past img_size
inline constexpr int kImageNameUnterminated = -82; // no NUL in a name field
inline constexpr int kImageNegativeDataSize = -86; // data_size < 0
inline constexpr int kImageDataPastEnd = -90;      // item data run past img_size
inline constexpr int kImageNameEscapes = -94;      // file item name absolute or with ".."
inline constexpr int kImageNoPreloadTable = -98;   // package.preload missing in the state
// With verify keys (verifyKeyCount > 0) the image must carry a signature
// trailer by one of them, matching the image as read (image_sign.h).
inline constexpr int kImageUnsigned = -69;            // no signature trailer
inline constexpr int kImageSignatureCutShort = -70;   // the file ends inside the trailer
inline constexpr int kImageSignerUnknown = -71;       // signed by a key that is not listed
inline constexpr int kImageSignatureInvalid = -72;    // the signature does not match its trailer
inline constexpr int kImageChangedAfterSigning = -73; // the image is not the one signed

// Results of reading the file beyond the fixed ones (-132, -137, -142).
inline constexpr int kReadOpenFailed = -140;  // exists but cannot be opened
inline constexpr int kReadTooLarge = -134;    // 2 GiB or more: beyond the signed 32-bit size

extern "C" {

// Creates a state with the standard libraries and the host functions
// "c_dbgMsg", "calc_img_crc", "wait_file_change" and "monotonic_clock"
// (flow_wait.h), "sha256_file" (flow_sha256.h) and "run_program"
// (flow_spawn.h). 0, or -221 with *L unchanged.
int zrv_lua_state_init(lua_State** L);

// Calls package.preload[name] in protected mode with the table at *index (the
// stack top) as its one argument. 0 when its first result is true, 1 when
// false, nil or absent; -270, -275, -280 lookups failed; -290 it raised.
int zrv_lua_call_loader(lua_State* L, const char* name, int* index);

// c_dbgMsg(tag, message): one log entry; true, or nil with fewer than 2 args.
int c_dbgMsg(lua_State* L);

// calc_img_crc(path [, offset [, size]]): image CRC of a file region, or nil.
int c_cal_crc32(lua_State* L);

// Logs the error value at the top of the stack after "MSG[TLS]" as plain text
// (any value, without failing) and pops it.
void print_error(lua_State* L);

// Decrypts `length` bytes (rounded up to whole blocks) in place with the image
// key and IV, as one fresh chain.
void _decrypt_cbc(uint8_t* data, uint32_t length);

// Reads the whole file into a new buffer (caller frees with free()).
// 0, -132, -134, -137, -140 or -142.
int save_file_as_buf(const char* path, uint8_t** buffer, int32_t* size);

// Validates and decrypts the image in place, then installs its items: Lua
// modules into package.preload of L (skipped when L is null), other items as
// files under unpackDir (skipped when null; it ends in "/"). With a MAC key
// (macKeySet) the image must carry a valid MAC, with verify keys a valid
// signature (the buffer then holds the trailer too). Nothing is installed unless
// the whole image passes its checks. 0, a negative code, or
// the positive status of a failed chunk load.
int lua_item_decrypt_and_load(uint8_t* buffer, int32_t bufferSize, lua_State* L, const char* unpackDir);

// Installs the image file as lua_item_decrypt_and_load does, reading it in
// two streaming passes with flat memory. 0, -156 or -161.
int lua_item_decrypt_and_load_file(const char* path, lua_State* L, const char* unpackDir);

}  // extern "C"

// What an installed image held, for a listing.
struct image_install_report {
    struct item {
        std::string name;
        int32_t data_size;
    };
    res_image::res_img_header header{};
    bool mac_tag = false;  // the header carries a MAC
    bool signed_image = false;  // a signature trailer follows the image (checked only with verify keys)
    int signer = -1;       // the verify key (index into verifyKeys) whose signature was checked
    std::vector<item> items;
};
// lua_item_decrypt_and_load_file, filling `report` (when given) once the
// image has been installed.
int image_install_file(const char* path, lua_State* L, const char* unpackDir, image_install_report* report);

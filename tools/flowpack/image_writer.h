// Writes a resource image item by item: the plain image is never held whole.
// One pass reads each item in pieces, adds it to the CRC, encrypts it in the
// running CBC chain and writes it; the header, which is not encrypted and
// carries the CRC, is written last at the start of the file. The file is
// written under a temporary name and renamed into place, so a failed run never
// leaves a partial image under the target name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image_sign.h"

struct pack_item {
    std::string name;
    std::vector<uint8_t> data;   // the item's bytes, when held in memory
    std::filesystem::path file;  // otherwise read from this file while the image is written
    uint64_t size = 0;           // bytes of the item
};

// An item with these bytes.
pack_item flowpack_memory_item(std::string name, std::vector<uint8_t> data);
// An item read from `path` while the image is written: the file must open and
// hold at most 2 GiB now; prints why not.
bool flowpack_file_item(const std::filesystem::path& path, std::string name, pack_item& item);

// The signing key of this run's images (flowpack_load_sign_key); unset, the
// images carry no signature.
extern uint8_t signSeed[kSignSeedSize];
extern bool signSeedSet;
// Wipes it.
void flowpack_forget_sign_key();

// Lays out, seals with the loaded key (and signs, with a signing key) and
// writes the items; prints a line with the item count and size. Returns the
// exit status.
int flowpack_write_items(const std::vector<pack_item>& items, const std::string& output);

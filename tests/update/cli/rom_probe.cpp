// Calls one request of the request layer on the first boot-mode device and
// prints what came back, for the request-layer device tests.
//
//   rom_probe identify LEN            result, count and the bytes received
//   rom_probe ctrlwr ADDR NDATA [LEN] write NDATA counting bytes at ADDR
//                                     (LEN overrides bufferLen)
//   rom_probe run ADDR                result and the record's address after
//   rom_probe reset | reset-null      ZrvResetDev on the device / on null
//   rom_probe stubs                   both stubs; whether the text stayed
//   rom_probe probes                  the parameter probes on null and non-null
//   rom_probe writelarge ADDR LEN...  one large write per LEN (bytes i * 7 + 1)
//                                     at ADDR, ADDR + LEN, ...; result, count,
//                                     WriteSeqNum after each
//   rom_probe readlarge ADDR FILL LEN...  one large read per LEN into a buffer
//                                     filled with FILL; result, count,
//                                     ReadSeqNum and the bytes read
//   rom_probe tplcmd TEXT [LEN]       ZrvUsbTplCmd with TEXT's block (LEN
//                                     overrides bufferLen 68)
//   rom_probe status                  ZrvUsbReadStatus into a zeroed buffer
//   rom_probe bulkcmd TEXT            ZrvUsbBulkCmd with TEXT's block
//   rom_probe mediawrite SEQ LEN      ZrvWriteMedia of LEN bytes (i * 7 + 1) as block SEQ
//   rom_probe mediaread LEN           ZrvReadMedia of LEN bytes: result, count, first 8 bytes
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "UsbRomDll.h"
#include "UsbRomDrv.h"
#include "UsbRomMedia.h"
#include "ZrvUsbScanX3.h"

namespace {

void* FirstDevice() {
    char table[ZRV_SCAN_MAX_NAMES][ZRV_SCAN_NAME_SIZE] = {};
    char* slots[ZRV_SCAN_MAX_NAMES];
    for (int i = 0; i < ZRV_SCAN_MAX_NAMES; ++i) slots[i] = table[i];
    if (ZrvScanUsbX3Devices(_ScanDevDesc[0], slots) <= 0) return nullptr;
    return ZrvGetDeviceHandle(_ScanDevDesc[0], slots[0]);
}

uint32_t Number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string scenario = argv[1];
    uint32_t count = 0xFFFFFFFF;
    ZrvUsbRomRW record{};
    record.pActualLen = &count;

    if (scenario == "stubs") {
        char text[128] = {};
        unsigned long value = 7;
        const int first = ZrvGetUpdateComplete("dev", text, &value);
        const int second = ZrvSetFileCopyCompleteEx("dev", "text", 4);
        bool untouched = value == 7;
        for (char c : text) untouched = untouched && c == 0;
        std::printf("|%d %d untouched=%d\n", first, second, untouched ? 1 : 0);
        return 0;
    }
    if (scenario == "probes") {
        uint32_t length = 0;
        void* handle = nullptr;
        uint8_t byte = 0;
        std::printf("%d %d %d %d %d %d\n", ValidParamDWORD(&length), ValidParamDWORD(nullptr),
                    ValidParamHANDLE(&handle), ValidParamHANDLE(nullptr), ValidParamVOID(&byte),
                    ValidParamVOID(nullptr));
        return 0;
    }
    if (scenario == "reset-null") {
        std::printf("result=%d\n", ZrvResetDev(&record));
        return 0;
    }

    record.hDevice = FirstDevice();
    if (record.hDevice == nullptr) {
        std::printf("no device\n");
        return 1;
    }
    if (scenario == "identify" && argc >= 3) {
        uint8_t reply[12];
        std::memset(reply, 0xEE, sizeof reply);
        record.buffer = reply;
        record.bufferLen = Number(argv[2]);
        const int result = ZrvUsbIdentifyHost(&record);
        std::printf("result=%d count=%u bytes=", result, count);
        for (uint32_t i = 0; result == 0 && i < count && i < sizeof reply; ++i)
            std::printf("%02x", reply[i]);
        std::printf("\n");
        return 0;
    }
    if (scenario == "ctrlwr" && argc >= 4) {
        const uint32_t address = Number(argv[2]);
        const uint32_t data = Number(argv[3]);
        std::vector<uint8_t> buffer(4 + data);
        for (int i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(address >> (8 * i));
        for (uint32_t i = 0; i < data; ++i) buffer[4 + i] = static_cast<uint8_t>(i);
        record.buffer = buffer.data();
        record.bufferLen = argc >= 5 ? Number(argv[4]) : static_cast<uint32_t>(buffer.size());
        const int result = ZrvUsbCtrlWr(&record);
        std::printf("result=%d count=%u\n", result, count);
        return 0;
    }
    if (scenario == "run" && argc >= 3) {
        record.address = Number(argv[2]);
        const int result = ZrvUsbRunBinCode(&record);
        std::printf("result=%d address=%08x count=%u\n", result, record.address, count);
        return 0;
    }
    if (scenario == "reset") {
        std::printf("result=%d\n", ZrvResetDev(&record));
        return 0;
    }
    if (scenario == "writelarge" && argc >= 4) {
        uint32_t address = Number(argv[2]);
        for (int i = 3; i < argc; ++i) {
            std::vector<uint8_t> data(Number(argv[i]) + 1);
            for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + 1);
            record.buffer = data.data();
            record.bufferLen = Number(argv[i]);
            record.address = address;
            count = 0xFFFFFFFF;
            const int result = ZrvUsbWriteLargeMem(&record);
            std::printf("result=%d count=%u seq=%d\n", result, count, WriteSeqNum);
            address += record.bufferLen;
        }
        return 0;
    }
    if (scenario == "readlarge" && argc >= 5) {
        uint32_t address = Number(argv[2]);
        for (int i = 4; i < argc; ++i) {
            std::vector<uint8_t> data(Number(argv[i]) + 1, static_cast<uint8_t>(Number(argv[3])));
            record.buffer = data.data();
            record.bufferLen = Number(argv[i]);
            record.address = address;
            count = 0xFFFFFFFF;
            const int result = ZrvUsbReadLargeMem(&record);
            std::printf("result=%d count=%u seq=%d data=", result, count, ReadSeqNum);
            for (uint32_t k = 0; k < record.bufferLen && k < 32; ++k) std::printf("%02x", data[k]);
            std::printf("\n");
            address += record.bufferLen;
        }
        return 0;
    }
    if ((scenario == "tplcmd" || scenario == "bulkcmd") && argc >= 3) {
        uint8_t block[128] = {};
        std::strncpy(reinterpret_cast<char*>(block), argv[2], 63);
        block[66] = 1;
        record.buffer = block;
        record.bufferLen = argc >= 4 ? Number(argv[3]) : 68;
        const int result = scenario == "tplcmd" ? ZrvUsbTplCmd(&record) : ZrvUsbBulkCmd(&record);
        std::printf("|result=%d\n", result);
        return 0;
    }
    if (scenario == "status") {
        uint8_t reply[65] = {};
        record.buffer = reply;
        record.bufferLen = 64;
        record.pActualLen = nullptr;
        const int result = ZrvUsbReadStatus(&record);
        std::printf("|result=%d reply=%s\n", result, reinterpret_cast<char*>(reply));
        return 0;
    }
    if (scenario == "mediawrite" && argc >= 4) {
        std::vector<uint8_t> block(Number(argv[3]));
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
        record.buffer = block.data();
        record.bufferLen = static_cast<uint32_t>(block.size());
        record.address = Number(argv[2]);
        const int result = ZrvWriteMedia(&record);
        std::printf("result=%d count=%u address=%u\n", result, count, record.address);
        return 0;
    }
    if (scenario == "mediaread" && argc >= 3) {
        std::vector<uint8_t> block(Number(argv[2]), 0xEE);
        record.buffer = block.data();
        record.bufferLen = static_cast<uint32_t>(block.size());
        const int result = ZrvReadMedia(&record);
        std::printf("result=%d count=%u bytes=", result, count);
        for (size_t i = 0; i < block.size() && i < 8; ++i) std::printf("%02x", block[i]);
        std::printf("\n");
        return 0;
    }
    return 2;
}

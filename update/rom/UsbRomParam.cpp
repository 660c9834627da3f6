// Parameter probes of the request shape. Only what cannot be read is refused:
// the tool always passes usable records, and a null device is left for the
// link's open step to refuse.
#include "UsbRomDll.h"

extern "C" int ValidParamDWORD(const uint32_t* value) { return value != nullptr ? 1 : 0; }

extern "C" int ValidParamHANDLE(void* const* handle) { return handle != nullptr ? 1 : 0; }

extern "C" int ValidParamVOID(const void* buffer) { return buffer != nullptr ? 1 : 0; }

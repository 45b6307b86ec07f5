// Lookups in the known-device tables that the host publishes through
// g_pKnownIDs_NormalMode and g_pKnownDfuPatchInfos.
#pragma once

#include <cstdint>

namespace zel::protocol {

// Returned by GetDfuPatchIndex when no entry serves the device.
constexpr int kNoDfuPatch = -1;

// True when the known normal-mode ID table holds the exact identity.
bool IsKnownNormalModeID(uint16_t vendorId, uint16_t productId, uint16_t version,
                         uint32_t subVersion);

// Index of the first DFU patch entry that serves the identity, or kNoDfuPatch.
int GetDfuPatchIndex(uint16_t vendorId, uint16_t productId, uint16_t version, uint32_t subVersion);

// True when either table names this vendor and product, whatever release
// or sub-version it gives: what can be told of a device before it is opened.
bool IsListedProduct(uint16_t vendorId, uint16_t productId);

}  // namespace zel::protocol

/*
 * Looks devices up in the two known-device tables that the host publishes. Each table ends at its
 * first entry with VendorID 0, and a null table pointer counts as empty. The normal-mode table
 * needs an exact vendor, product and release. A DFU patch entry also accepts older releases and
 * sub-versions through ServesDevice. IsListedProduct compares only vendor and product across both
 * tables.
 */
#include "protocol/KnownTables.h"

#include "ZelHidApi.h"

namespace zel::protocol {

namespace {

// A served device's sub-version shares these bits with the entry's.
constexpr uint32_t kSubVersionFamilyMask = 0xFFFFFF00;
constexpr uint32_t kSubVersionLowMask = 0x000000FF;

// The release and the sub-version's low byte may each be at most the entry's, and the top 24 bits
// must match exactly. With entry Version 3 and SubVersion 0x01020305, device release 2 with
// 0x01020304 is served, while 0x01030304 is not.
bool ServesDevice(const _ZEL_USB_DEV_INFO& entry, uint16_t vendorId, uint16_t productId,
                  uint16_t version, uint32_t subVersion) {
    return entry.VendorID == vendorId && entry.ProductID == productId &&
           version <= entry.Version &&
           ((subVersion ^ entry.SubVersion) & kSubVersionFamilyMask) == 0 &&
           (subVersion & kSubVersionLowMask) <= (entry.SubVersion & kSubVersionLowMask);
}

}  // namespace

// The sub-version is not used here; only vendor, product and release must match.
bool IsKnownNormalModeID(uint16_t vendorId, uint16_t productId, uint16_t version, uint32_t) {
    const _ZEL_USB_DEV_ID_INFO* entry = g_pKnownIDs_NormalMode;
    if (entry == nullptr) return false;
    for (; entry->VendorID != 0; ++entry) {
        if (entry->VendorID == vendorId && entry->ProductID == productId &&
            entry->Version == version) {
            return true;
        }
    }
    return false;
}

int GetDfuPatchIndex(uint16_t vendorId, uint16_t productId, uint16_t version, uint32_t subVersion) {
    const _ZEL_USB_DEV_INFO* table = g_pKnownDfuPatchInfos;
    if (table == nullptr) return kNoDfuPatch;
    // The first matching entry wins, so where an entry sits in the table decides which patch a
    // device gets.
    for (int index = 0; table[index].VendorID != 0; ++index) {
        if (ServesDevice(table[index], vendorId, productId, version, subVersion)) return index;
    }
    return kNoDfuPatch;
}

bool IsListedProduct(uint16_t vendorId, uint16_t productId) {
    for (const _ZEL_USB_DEV_ID_INFO* entry = g_pKnownIDs_NormalMode; entry != nullptr && entry->VendorID != 0;
         ++entry) {
        if (entry->VendorID == vendorId && entry->ProductID == productId) return true;
    }
    for (const _ZEL_USB_DEV_INFO* entry = g_pKnownDfuPatchInfos; entry != nullptr && entry->VendorID != 0;
         ++entry) {
        if (entry->VendorID == vendorId && entry->ProductID == productId) return true;
    }
    return false;
}

}  // namespace zel::protocol

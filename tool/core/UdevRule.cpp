/*
 * Makes the udev rules for the USB identities a configuration knows. ConfiguredIdentities gathers
 * the DFU identity and the [KnownIDs] and [DfuPatchInfos] tables and drops repeats. UdevRuleLine
 * formats one identity, and UdevRulesText joins a header, one title per table and one rule line
 * per identity.
 */
#include "core/UdevRule.h"

#include <algorithm>
#include <cstdio>

#include "transport/HidDevice.h"

namespace zel::tool {

namespace {

// Repeats are judged by vendor and product alone, so an identity that is in both tables keeps the
// source where it first appeared and is written under that table's title only.
void Add(std::vector<UsbIdentity>& identities, UsbIdentity identity) {
    const bool seen = std::any_of(identities.begin(), identities.end(), [&](const UsbIdentity& other) {
        return other.vendorId == identity.vendorId && other.productId == identity.productId;
    });
    if (!seen) identities.push_back(identity);
}

template <typename Record>
void AddTable(std::vector<UsbIdentity>& identities, const Record* table, IdentitySource source) {
    // A table ends at the first record whose VendorID is 0; a null table adds nothing.
    for (const Record* record = table; record != nullptr && record->VendorID != 0; ++record)
        Add(identities, {record->VendorID, record->ProductID, source});
}

}  // namespace

std::vector<UsbIdentity> ConfiguredIdentities(const CDfuToolConfig& config) {
    // The DFU identity always comes first, even when no table was loaded.
    std::vector<UsbIdentity> identities{{kDfuVendorId, kDfuProductId, IdentitySource::DfuMode}};
    AddTable(identities, config.m_pKnownIDs.get(), IdentitySource::KnownIds);
    AddTable(identities, config.m_pDfuPatchInfos.get(), IdentitySource::DfuPatchInfos);
    return identities;
}

std::string IdentityText(const UsbIdentity& identity) {
    char text[16];
    // Vendor 0x1209 with product 0x2 gives "1209:0002"; the nine characters fit the buffer.
    std::snprintf(text, sizeof(text), "%04x:%04x", identity.vendorId, identity.productId);
    return text;
}

std::string UdevRuleLine(const UsbIdentity& identity) {
    char line[128];
    std::snprintf(line, sizeof(line),
                  "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"%04x\", ATTRS{idProduct}==\"%04x\", "
                  "TAG+=\"uaccess\"\n",
                  identity.vendorId, identity.productId);
    return line;
}

namespace {

constexpr char kRulesHeader[] =
    "# Lets the user at the seat open the HID interfaces (/dev/hidraw*) of the\n"
    "# devices that the firmware tools update, without root. Made from\n"
    "# [KnownIDs] and [DfuPatchInfos] of the tool's configuration by\n"
    "# zel-fwtool udev-rules; a file of the same name in /etc/udev/rules.d\n"
    "# takes the place of this one. After a change run\n"
    "#   udevadm control --reload && udevadm trigger --subsystem-match=hidraw\n"
    "# and plug the device in again.\n";

const char* TableTitle(IdentitySource source) {
    switch (source) {
        case IdentitySource::DfuMode: return "Every device in firmware-update (DFU) mode.";
        case IdentitySource::KnownIds: return "Normal mode: [KnownIDs].";
        case IdentitySource::DfuPatchInfos: return "Normal mode: [DfuPatchInfos].";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

}  // namespace

std::string UdevRulesText(const CDfuToolConfig& config) {
    std::string text = kRulesHeader;
    const char* title = nullptr;
    for (const UsbIdentity& identity : ConfiguredIdentities(config)) {
        // TableTitle returns the same literal for the same source, so comparing pointers finds
        // where the source changes; identities come grouped by table, so each title is written
        // once, before its lines.
        if (TableTitle(identity.source) != title) {
            title = TableTitle(identity.source);
            text += std::string("\n# ") + title + "\n";
        }
        text += UdevRuleLine(identity);
    }
    return text;
}

}  // namespace zel::tool

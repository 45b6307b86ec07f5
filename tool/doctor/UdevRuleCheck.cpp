/*
 * Decides whether the udev rules on a host open the hidraw nodes of each configured USB identity
 * to a user, and says how to fill any gap. CheckUdevRules gathers rule files by name with
 * RuleFiles and splits each into logical lines with RuleLines. It passes each line, with each
 * identity's key, to ReadRuleLine, which parses the line with Pairs and judges its conditions and
 * assignments. Identities that some line grants are added to the caller's RuleCoverage. The rest
 * become suggested rule lines in the returned Problem, which also names files whose uaccess tag
 * comes after systemd's seat-late file.
 */
#include "doctor/UdevRuleCheck.h"

#include <fnmatch.h>

#include <cstdio>
#include <map>
#include <sstream>

namespace zel::doctor {

namespace {

constexpr char kCheck[] = "udev rule";
constexpr char kRulesSuffix[] = ".rules";
// uaccess is carried out by this file of systemd's: a tag added by a later
// file comes too late.
constexpr char kSeatLateRules[] = "73-seat-late.rules";
// A hidraw node's kernel name, for KERNEL=="hidraw*" matches.
constexpr char kHidrawKernelName[] = "hidraw0";
constexpr char kHidrawSubsystem[] = "hidraw";

// One KEY OP "value" item of a rule line: op is the run of operator characters after the key, such
// as "==", "+=" or ":=", and value has its quotes removed and its backslash escapes resolved.
struct Pair {
    std::string key;
    std::string op;
    std::string value;
};

bool IsOperatorChar(char c) { return c == '=' || c == '!' || c == '+' || c == '-' || c == ':'; }

// KEY[{attribute}] OP "value", separated by commas, as udev writes them.
std::vector<Pair> Pairs(const std::string& line) {
    std::vector<Pair> pairs;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == ',')) ++at;
        if (at >= line.size()) break;
        Pair pair;
        while (at < line.size() && !IsOperatorChar(line[at]) && line[at] != ' ') pair.key += line[at++];
        while (at < line.size() && line[at] == ' ') ++at;
        while (at < line.size() && IsOperatorChar(line[at])) pair.op += line[at++];
        while (at < line.size() && line[at] == ' ') ++at;
        // Only the pairs read before this point are returned and judged; the rest of the line is
        // dropped.
        if (at >= line.size() || line[at] != '"') break;  // not a rule udev would take
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            // A backslash keeps the character after it, so an escaped quote stays inside the
            // value.
            if (line[at] == '\\' && at + 1 < line.size()) ++at;
            pair.value += line[at];
        }
        // Steps past the closing quote; if the value has no closing quote, this goes past the end
        // and ends the loop.
        ++at;
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

// A match value: shell patterns, alternatives separated by '|'.
bool Matches(const std::string& patterns, const std::string& text) {
    std::istringstream alternatives(patterns);
    // fnmatch with no flags compares case-sensitively, so a rule's IDs must use the lowercase
    // digits Hex4 produces; an empty pattern list matches nothing.
    for (std::string pattern; std::getline(alternatives, pattern, '|');)
        if (fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
    return false;
}

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04x", value);
    return text;
}

bool IsKey(const std::string& key, const char* attribute) {
    return key == std::string("ATTRS{") + attribute + "}" || key == std::string("ATTR{") + attribute + "}";
}

// A mode that lets the group or everyone read and write ("0660", "0666").
bool OpensMode(const std::string& mode) {
    unsigned value = 0;
    // Read as octal: "0660" is 0660, and 0660 & 066 is 060, so the mode opens the node; "0600"
    // gives 0 and does not.
    if (std::sscanf(mode.c_str(), "%o", &value) != 1) return false;
    return (value & 066) != 0;
}

// The rule files udev reads: by name, from the first folder that has it.
std::map<std::string, std::string> RuleFiles(const Host& host) {
    std::map<std::string, std::string> files;
    for (const std::string& dir : host.rulesDirs)
        for (const std::string& name : FolderNames(dir))
            if (name.ends_with(kRulesSuffix)) files.emplace(name, dir + "/" + name);
    return files;
}

// The rule lines of a file: comments and blank lines left out, lines that
// end with a backslash joined to the next.
std::vector<std::string> RuleLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream input(text);
    std::string joined;
    for (std::string line; std::getline(input, line);) {
        // The backslash is dropped and the text is kept until a line without one ends the rule;
        // the comment and blank checks then apply to the joined text.
        if (!line.empty() && line.back() == '\\') {
            joined += line.substr(0, line.size() - 1);
            continue;
        }
        joined += line;
        const size_t first = joined.find_first_not_of(" \t");
        if (first != std::string::npos && joined[first] != '#') lines.push_back(joined);
        joined.clear();
    }
    return lines;
}

const char* SourceName(tool::IdentitySource source) {
    switch (source) {
        case tool::IdentitySource::DfuMode: return "DFU mode";
        case tool::IdentitySource::KnownIds: return "[KnownIDs]";
        case tool::IdentitySource::DfuPatchInfos: return "[DfuPatchInfos]";
    }
    return "";
}

std::string Named(const tool::UsbIdentity& identity) {
    return tool::IdentityText(identity) + " (" + SourceName(identity.source) + ")";
}

}  // namespace

// Example: vendor 0x1234 and product 0x5678 give 0x12345678.
IdentityKey KeyOf(uint16_t vendorId, uint16_t productId) {
    return static_cast<IdentityKey>(vendorId) << 16 | productId;
}

std::string ReloadCommand() {
    return "sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=hidraw";
}

RuleGrant ReadRuleLine(const std::string& line, IdentityKey identity) {
    // Turns the key back into the text that rule values are matched against: 0x12345678 gives
    // "1234" and "5678".
    const std::string vendor = Hex4(identity >> 16);
    const std::string product = Hex4(identity & 0xFFFF);
    RuleGrant grant;
    bool opens = false;
    for (const Pair& pair : Pairs(line)) {
        // Only "==" pairs are judged as conditions; "!=" pairs and assignments pass through this
        // check.
        if (pair.op == "==") {
            // Any other condition (ENV{ID_SECURITY_TOKEN}, a serial, a
            // driver) may leave our devices out: such a line is not counted.
            const bool ours = (pair.key == "SUBSYSTEM" && Matches(pair.value, kHidrawSubsystem)) ||
                              (pair.key == "KERNEL" && Matches(pair.value, kHidrawKernelName)) ||
                              (pair.key == "ACTION" && Matches(pair.value, "add")) ||
                              (IsKey(pair.key, "idVendor") && Matches(pair.value, vendor)) ||
                              (IsKey(pair.key, "idProduct") && Matches(pair.value, product));
            // Returning an empty RuleGrant leaves grants false, even if an assignment came earlier
            // in the line.
            if (!ours) return {};
        }
        if (pair.key == "TAG" && pair.op == "+=" && pair.value == "uaccess") grant.uaccess = true;
        if (pair.key == "MODE" && (pair.op == "=" || pair.op == ":=") && OpensMode(pair.value)) opens = true;
    }
    // Example: SUBSYSTEM=="hidraw", ATTRS{idVendor}=="1234", MODE="0660" with key 0x12345678
    // passes both conditions, and 0660 opens the node, so grants is true and uaccess is false.
    grant.grants = grant.uaccess || opens;
    return grant;
}

Check CheckUdevRules(const Host& host, const std::vector<tool::UsbIdentity>& identities,
                     const std::string& programDir, const std::string& configDir, RuleCoverage& coverage) {
    std::set<std::string> granting;  // files with a working rule
    std::set<std::string> late;      // files whose uaccess comes too late
    // Files are read in name order, and each line is tried against every identity, so one file can
    // cover several identities.
    for (const auto& [name, path] : RuleFiles(host)) {
        const std::vector<std::string> lines = RuleLines(ReadText(path).value_or(""));
        for (const tool::UsbIdentity& identity : identities) {
            const IdentityKey key = KeyOf(identity.vendorId, identity.productId);
            for (const std::string& line : lines) {
                const RuleGrant grant = ReadRuleLine(line, key);
                if (!grant.grants) continue;
                // Names compare as strings: "70-zel.rules" sorts before "73-seat-late.rules" and
                // counts, while "99-zel.rules" sorts after it and is set aside; a late line is set
                // aside even if it also sets an opening MODE.
                if (grant.uaccess && name > kSeatLateRules) {
                    late.insert(path);
                    continue;
                }
                // coverage is only added to here and never cleared, so entries the caller already
                // put in remain.
                coverage.covered.insert(key);
                granting.insert(path);
            }
        }
    }
    std::vector<std::string> missing;
    std::string lines;
    for (const tool::UsbIdentity& identity : identities) {
        if (coverage.covered.count(KeyOf(identity.vendorId, identity.productId)) != 0) continue;
        missing.push_back(Named(identity));
        lines += "  " + tool::UdevRuleLine(identity);
    }
    // With no rules folders known, the bare file name is offered as the target.
    const std::string target = host.rulesDirs.empty() ? tool::kUdevRuleFileName
                                                      : host.rulesDirs.front() + "/" + tool::kUdevRuleFileName;
    std::string lateText;
    if (!late.empty())
        lateText = "; TAG+=\"uaccess\" in " + JoinList({late.begin(), late.end()}) + " comes after " +
                   kSeatLateRules + ", which carries it out, so it does nothing (name the file below 73-)";
    // There are three outcomes: if every identity is covered, the result is Ok; if no file grants
    // anything, the advice is to export the whole rule set; otherwise only the missing lines are
    // listed.
    if (missing.empty())
        return Ok(kCheck, JoinList({granting.begin(), granting.end()}) +
                              " give(s) access to all identities of the configuration (" +
                              std::to_string(identities.size()) + ")");
    if (granting.empty())
        return Problem(kCheck,
                       "no rule in " + JoinList(host.rulesDirs) + " gives access to the devices' HID interfaces" +
                           lateText,
                       programDir + "zel-config-export udev-rules " + configDir + " | sudo tee " + target + "\n" +
                           ReloadCommand() + "\nthen plug the device in again");
    return Problem(kCheck,
                   JoinList({granting.begin(), granting.end()}) + " lack(s) " + JoinList(missing) + lateText,
                   "add to " + target + " (a file of that name there takes the place of one in a later folder):\n" +
                       lines + ReloadCommand() + "\nthen plug the device in again");
}

}  // namespace zel::doctor

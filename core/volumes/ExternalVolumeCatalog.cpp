/*
 * Builds the list of external disks by walking the mounted volumes: flags and disk registry facts
 * drop the unsuitable ones first, then the disk tool is asked about the rest, and a map keeps one
 * volume for each whole disk. The disk tool's dictionaries come through query, and a fact it
 * cannot deliver makes the listing skip that volume. The path functions run no command and work on
 * a finished list, with resolve trying its two paths through matchingCandidate.
 */
#include "core/volumes/ExternalVolumeCatalog.hpp"

#include "core/volumes/DiskUtility.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/volumes/DiskRegistry.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

namespace moorwick::external_volume_catalog {

namespace {

constexpr double queryTimeout = 15;

// A path standardized, without one final "/" (the root keeps its one character).
std::string normalized(const std::string& path) {
    std::string p = volume_facts::standardizedPath(path);
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The slash added to the mount makes whole path components count: "/Volumes/Data/x" lies on
// "/Volumes/Data", but "/Volumes/Data2/x" does not. The root already ends in a slash and is used
// as it is. Both arguments must be normalized first, or a final slash on the mount would be
// doubled and match nothing.
bool lies(const std::string& path, const std::string& mount) {
    if (path == mount) return true;
    const std::string prefix = mount == "/" ? "/" : mount + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// The disk tool's answer as a dictionary; none when anything about it fails.
std::optional<plist::Dictionary> query(ShellCommandRunning& runner, const std::vector<std::string>& arguments) {
    ShellCommandResult result;
    try {
        result = runner.run(DiskUtility::diskutilPath, arguments, queryTimeout);
    } catch (const std::exception&) {
        return std::nullopt;  // a command that cannot start only leaves this volume out
    }
    // Output of a command that failed or ran out of time may be partial, so it is not parsed at
    // all.
    if (result.timedOut || result.status != 0) return std::nullopt;
    const auto value = plist::Value::tryParse(result.standardOutput);
    if (!value || !value->dictionaryValue()) return std::nullopt;
    return *value->dictionaryValue();
}

// Callers keep the dictionary alive while they use the pointer, and copy the text before they
// return it.
const std::string* text(const plist::Dictionary& d, const char* key) {
    auto found = d.find(key);
    return found == d.end() ? nullptr : found->second.stringValue();
}

std::optional<std::string> containerReference(const std::string& volumePath, ShellCommandRunning& runner) {
    const auto info = query(runner, {"info", "-plist", volumePath});
    if (!info) return std::nullopt;
    const std::string* reference = text(*info, "APFSContainerReference");
    if (!reference) return std::nullopt;
    return *reference;
}

// An absent reference costs no command. Otherwise the container is found by its reference, not by
// its position in the list, and entries of another shape are passed over. A matching container
// without a free capacity ends the search with none.
std::optional<int64_t> containerFreeBytes(const std::optional<std::string>& reference, ShellCommandRunning& runner) {
    if (!reference) return std::nullopt;
    const auto list = query(runner, {"apfs", "list", "-plist", *reference});
    if (!list) return std::nullopt;
    auto containers = list->find("Containers");
    if (containers == list->end() || !containers->second.arrayValue()) return std::nullopt;
    for (const auto& element : *containers->second.arrayValue()) {
        const auto* container = element.dictionaryValue();
        if (!container) continue;
        const std::string* ref = text(*container, "ContainerReference");
        if (!ref || *ref != *reference) continue;
        auto free = container->find("CapacityFree");
        if (free == container->end()) return std::nullopt;
        return free->second.integerValue();
    }
    return std::nullopt;
}

// Not an internal device, and a device of its own (not a disk image or a virtual one).
bool isPhysicalExternal(const std::string& mountPoint) {
    const auto description = disk_registry::describeDiskOfVolume(mountPoint);
    // A device without a known protocol is refused, because it could not be told from a disk
    // image.
    if (!description || description->internal || !description->protocol) return false;
    const auto protocol = ascii_case::lowercased(*description->protocol);
    return protocol != "disk image" && protocol != "virtual";
}

// A disk with an empty media name is sorted by its identifier, so that it still has a place among
// the names.
std::string sortKey(const Candidate& c) { return c.model.empty() ? c.deviceIdentifier : c.model; }

}  // namespace

// Walks both names together, comparing digit runs as numbers and other characters one by one
// without case. "Disk 9" comes before "Disk 10" because the run "9" is shorter than "10". "a02"
// and "a2" count as equal, so neither is before the other, as std::stable_sort requires of
// equivalent names.
bool namesAscending(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (std::isdigit(ca) && std::isdigit(cb)) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // By value: leading zeros dropped, then the longer run is the larger.
            std::string ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
            // A run of zeros has no other digit to find, so the minimum keeps its last zero: "000"
            // becomes "0" rather than an empty text.
            ra.erase(0, std::min(ra.find_first_not_of('0'), ra.size() - 1));
            rb.erase(0, std::min(rb.find_first_not_of('0'), rb.size() - 1));
            // Comparing length and then text gives the numeric order without a conversion, so a
            // run of any length cannot overflow.
            if (ra.size() != rb.size()) return ra.size() < rb.size();
            if (ra != rb) return ra < rb;
            i = ei;
            j = ej;
            continue;
        }
        const int la = std::tolower(ca), lb = std::tolower(cb);
        if (la != lb) return la < lb;
        ++i;
        ++j;
    }
    // At least one name is used up here. The other is larger if it has characters left: "Disk"
    // comes before "Disk 2".
    return a.size() - i < b.size() - j;
}

std::optional<std::string> wholeDiskIdentifierFromPhysicalStore(const std::string& t) {
    if (t.compare(0, 4, "disk") != 0) return std::nullopt;
    size_t end = 4;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    // Text such as "disk" or "disks1" has no digit straight after the prefix and names no disk.
    if (end == 4) return std::nullopt;
    return t.substr(0, end);
}

// The physical store is preferred, because the parent disk of an APFS volume is the synthesized
// container and not the hardware. A first store of "disk4s2" gives "disk4". Only the first store
// is read, so a container that spans several disks is counted under that one.
std::optional<std::string> wholeDiskIdentifier(const std::string& volumePath, ShellCommandRunning& runner) {
    const auto info = query(runner, {"info", "-plist", volumePath});
    if (!info) return std::nullopt;
    std::optional<std::string> store;
    auto stores = info->find("APFSPhysicalStores");
    if (stores != info->end() && stores->second.arrayValue() && !stores->second.arrayValue()->empty()) {
        if (const auto* first = stores->second.arrayValue()->front().dictionaryValue())
            if (const std::string* physical = text(*first, "APFSPhysicalStore")) store = *physical;
    }
    if (!store)
        if (const std::string* parent = text(*info, "ParentWholeDisk")) store = *parent;
    if (!store) return std::nullopt;
    return wholeDiskIdentifierFromPhysicalStore(*store);
}

std::vector<Candidate> available(ShellCommandRunning& runner) {
    // The runner is only borrowed, so the shared pointer gets a deleter that does nothing; an
    // ordinary one would destroy the caller's object. The utility is local to this call and does
    // not outlive the reference.
    const DiskUtility disk(std::shared_ptr<ShellCommandRunning>(&runner, [](ShellCommandRunning*) {}), 180);
    std::map<std::string, Candidate> byDisk;
    for (const auto& mount : volume_facts::mounts()) {
        // Hidden, internal, network and read-only volumes cost no command.
        if (mount.flags & volume_facts::mount_flag::dontBrowse) continue;
        if (!(mount.flags & volume_facts::mount_flag::local)) continue;
        if (mount.flags & volume_facts::mount_flag::readOnly) continue;
        const auto internal = disk_registry::volumeIsInternal(mount.mountPoint);
        // A volume whose location is unknown is left out just like an internal one.
        if (!internal || *internal) continue;
        if (!isPhysicalExternal(mount.mountPoint)) continue;

        const auto whole = wholeDiskIdentifier(mount.mountPoint, runner);
        if (!whole) continue;
        bool encrypted = false;
        try {
            encrypted = disk.volumeInfo(mount.mountPoint).isEncrypted;
        } catch (const std::exception&) {
            encrypted = false;  // unreadable volume facts count as not encrypted
        }
        auto kept = byDisk.find(*whole);
        // The first volume of a disk stands for it, unless it is encrypted and a later one is not.
        if (kept != byDisk.end() && !(kept->second.isEncrypted && !encrypted)) continue;
        // The map entry is written only after the remaining facts are read, so a failure from here
        // on leaves an earlier candidate of the same disk in place.
        const auto diskInfo = query(runner, {"info", "-plist", *whole});
        if (!diskInfo) continue;
        auto internalKey = diskInfo->find("Internal");
        const std::string* media = text(*diskInfo, "MediaName");
        auto total = diskInfo->find("TotalSize");
        // Comparing with an optional false accepts only an explicit "not internal"; an absent
        // value does not pass. An empty media name is accepted, a missing one is not.
        if (internalKey == diskInfo->end() || internalKey->second.boolValue() != std::optional<bool>(false) || !media ||
            total == diskInfo->end() || !total->second.integerValue())
            continue;
        const auto free = containerFreeBytes(containerReference(mount.mountPoint, runner), runner);
        if (!free) continue;
        byDisk[*whole] = Candidate{*whole, *media, *total->second.integerValue(), *free, mount.mountPoint, encrypted};
    }
    std::vector<Candidate> candidates;
    for (auto& [identifier, candidate] : byDisk) candidates.push_back(std::move(candidate));
    // The map hands over the candidates in the text order of their identifiers, and the stable
    // sort keeps that order for equal names: of two disks of the same model, "disk10" stays before
    // "disk4".
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return namesAscending(sortKey(a), sortKey(b)); });
    return candidates;
}

std::optional<Candidate> matchingCandidate(const std::string& path, const std::vector<Candidate>& candidates) {
    const std::string chosen = normalized(path);
    std::optional<Candidate> best;
    size_t bestLength = 0;
    for (const auto& candidate : candidates) {
        const std::string mount = normalized(candidate.url);
        if (!lies(chosen, mount)) continue;
        // For "/Volumes/A/B/x" the mount "/Volumes/A/B" wins over "/Volumes/A". Two mounts of
        // equal length that both contain the path are the same text, so only then does encryption
        // decide.
        if (!best || mount.size() > bestLength || (mount.size() == bestLength && best->isEncrypted && !candidate.isEncrypted)) {
            best = candidate;
            bestLength = mount.size();
        }
    }
    return best;
}

TargetResolution resolve(const std::string& basePath, const std::optional<std::string>& selectedFolder,
                         const std::vector<Candidate>& candidates) {
    auto found = matchingCandidate(basePath, candidates);
    // The selected folder counts only when the base path lies on no candidate. An encrypted match
    // for the base path therefore stands, even if the selected folder is on an unencrypted disk.
    if (!found && selectedFolder && !selectedFolder->empty()) found = matchingCandidate(*selectedFolder, candidates);
    if (!found) return TargetResolution::unavailable();
    if (found->isEncrypted) return TargetResolution::encrypted(*found);
    return TargetResolution::ready(found->url);
}

}  // namespace moorwick::external_volume_catalog

/*
 * Converts the registry of disks, containers and volumes to and from JSON, loads and replaces its
 * file, and looks records up by the various keys a caller may hold. `load` and `save` go through
 * the `to_json` and `from_json` pairs, which nest from registry to disk to container and volumes,
 * so a new field has to be added on both sides to survive a round trip. The lookups return
 * pointers into the `disks` vector and its volumes; adding or removing elements there can
 * invalidate them.
 */
#include "tools/host/client/Registry.hpp"

#include "tools/host/client/HostError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::host {

namespace {

// Writes an empty value as null, so the key is present either way.
template <typename T>
void putOptional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
    else j[key] = nullptr;
}

// Accepts both a missing key and null as empty. A value of the wrong type throws a JSON exception,
// which `Registry::load` reports as damage.
template <typename T>
void getOptional(const nlohmann::json& j, const char* key, std::optional<T>& value) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) value.reset();
    else value = it->get<T>();
}

// Ignores case, for comparing UUIDs that a caller may type in lower case.
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Turns "/dev/disk5s1" into "disk5s1". Searching backwards from position 0 can match only at the
// very start, so the prefix is left alone elsewhere in the key.
std::string withoutDevPrefix(const std::string& key) {
    return key.rfind("/dev/", 0) == 0 ? key.substr(5) : key;
}

}  // namespace

void to_json(nlohmann::json& j, const VolumeRecord& v) {
    j = nlohmann::json{{"identifier", v.identifier}, {"name", v.name}, {"uuid", v.uuid},
                       {"fsType", v.fsType}, {"encrypted", v.encrypted}, {"locked", v.locked},
                       {"mountOptions", v.mountOptions}, {"ignoreOwnership", v.ignoreOwnership},
                       {"capacity", v.capacity}, {"used", v.used}, {"image", v.image},
                       {"keyIdentifier", v.keyIdentifier}};
    putOptional(j, "mountPoint", v.mountPoint);
    putOptional(j, "loopDevice", v.loopDevice);
}

// Missing keys take the defaults given here, so a file lacking some fields still loads, while a
// value of the wrong type throws.
void from_json(const nlohmann::json& j, VolumeRecord& v) {
    v.identifier = j.value("identifier", "");
    v.name = j.value("name", "");
    v.uuid = j.value("uuid", "");
    v.fsType = j.value("fsType", "apfs");
    v.encrypted = j.value("encrypted", false);
    v.locked = j.value("locked", false);
    v.mountOptions = j.value("mountOptions", std::vector<std::string>{});
    v.ignoreOwnership = j.value("ignoreOwnership", false);
    // The type of the default decides the type read. A plain 0 would read an int, too small for a
    // size such as 3,000,000,000 bytes.
    v.capacity = j.value("capacity", std::uint64_t{0});
    v.used = j.value("used", std::uint64_t{0});
    v.image = j.value("image", "");
    v.keyIdentifier = j.value("keyIdentifier", "");
    getOptional(j, "mountPoint", v.mountPoint);
    getOptional(j, "loopDevice", v.loopDevice);
}

void to_json(nlohmann::json& j, const ContainerRecord& c) {
    j = nlohmann::json{{"identifier", c.identifier}, {"uuid", c.uuid},
                       {"physicalStore", c.physicalStore}, {"capacity", c.capacity}};
}

void from_json(const nlohmann::json& j, ContainerRecord& c) {
    c.identifier = j.value("identifier", "");
    c.uuid = j.value("uuid", "");
    c.physicalStore = j.value("physicalStore", "");
    c.capacity = j.value("capacity", std::uint64_t{0});
}

void to_json(nlohmann::json& j, const DiskRecord& d) {
    j = nlohmann::json{{"name", d.name}, {"uuid", d.uuid}, {"internal", d.internal},
                       {"attached", d.attached}, {"size", d.size}, {"format", d.format},
                       {"image", d.image}, {"volumes", d.volumes}};
    // An empty backing leaves no key, and `from_json` then derives one from the format and
    // `internal`.
    if (!d.backing.empty()) j["backing"] = d.backing;
    putOptional(j, "identifier", d.identifier);
    // Only a disk attached as physical names a bus; plain images keep no key.
    if (d.protocol) j["protocol"] = *d.protocol;
    // Left out when empty, like the protocol; `getOptional` reads the missing key as empty again.
    if (d.bundle) j["bundle"] = *d.bundle;
    putOptional(j, "loopDevice", d.loopDevice);
    putOptional(j, "container", d.container);
}

void from_json(const nlohmann::json& j, DiskRecord& d) {
    d.name = j.value("name", "");
    d.uuid = j.value("uuid", "");
    d.internal = j.value("internal", false);
    d.attached = j.value("attached", false);
    // `internal` and `format` must both be read before `backing`, whose fallback depends on them:
    // an external "apfs" disk without the key gets "ext4", an "exfat" or internal one an empty
    // string.
    d.size = j.value("size", std::uint64_t{0});
    d.format = j.value("format", "apfs");
    // Registries written before btrfs backing knew only ext4 containers.
    d.backing = j.value("backing", (d.format == "apfs" && !d.internal) ? "ext4" : "");
    d.image = j.value("image", "");
    d.volumes = j.value("volumes", std::vector<VolumeRecord>{});
    getOptional(j, "identifier", d.identifier);
    getOptional(j, "protocol", d.protocol);
    getOptional(j, "bundle", d.bundle);
    getOptional(j, "loopDevice", d.loopDevice);
    getOptional(j, "container", d.container);
}

void to_json(nlohmann::json& j, const Registry& r) {
    j = nlohmann::json{{"version", r.version}, {"user", r.user}, {"uid", r.uid}, {"gid", r.gid},
                       {"home", r.home}, {"nextDiskNumber", r.nextDiskNumber}, {"disks", r.disks}};
}

void from_json(const nlohmann::json& j, Registry& r) {
    r.version = j.value("version", Registry::currentVersion);
    r.user = j.value("user", "");
    r.uid = j.value("uid", 501u);
    r.gid = j.value("gid", 20u);
    r.home = j.value("home", "");
    r.nextDiskNumber = j.value("nextDiskNumber", 4);
    r.disks = j.value("disks", std::vector<DiskRecord>{});
}

Registry Registry::load(const std::string& path) {
    // Only a file that does not exist gives an empty registry. Any other failure goes on to the
    // open below, so that an unreadable registry is not mistaken for a new world.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return Registry{};
    std::ifstream in(path, std::ios::binary);
    // The stream does not promise to set errno, so EIO stands in when it is zero.
    if (!in) throw systemFailure("cannot read the registry " + path, errno ? errno : EIO);
    std::stringstream text;
    text << in.rdbuf();
    try {
        // Both the parsing and the conversion to records throw inside this block, so bad syntax
        // and wrongly typed fields are reported alike. An existing but empty file is not valid
        // JSON and counts as damaged too.
        return nlohmann::json::parse(text.str()).get<Registry>();
    } catch (const nlohmann::json::exception& e) {
        throw HostError(HostErrorCode::systemFailure,
                        "the registry " + path + " is damaged: " + e.what());
    }
}

void Registry::save(const std::string& path, bool durable) const {
    // The process id keeps two processes that save at the same time from writing into one
    // temporary file.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const std::string text = nlohmann::json(*this).dump(2) + "\n";
    // O_TRUNC clears a leftover of the same name. The umask may narrow the mode given here, so
    // `fchmod` sets it again once the text is written.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw systemFailure("cannot write " + temporary, errno);
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before `close` and `unlink`, which may overwrite errno.
            int err = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw systemFailure("cannot write " + temporary, err);
        }
        // A write may take only part of the text; the loop carries on from the first byte not yet
        // written.
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::fchmod(fd, 0644);
    if (durable) ::fsync(fd);
    ::close(fd);
    // Until this succeeds the old registry stays in place untouched, and a failure removes only
    // the temporary file.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        throw systemFailure("cannot replace " + path, err);
    }
}

// Returns the first disk in list order that matches in any of three ways, or null. The name and
// UUID are compared with the key as given, only the identifier without "/dev/".
DiskRecord* Registry::findDisk(const std::string& key) {
    const std::string bare = withoutDevPrefix(key);
    for (auto& disk : disks)
        if (disk.name == key || (disk.identifier && *disk.identifier == bare) || sameText(disk.uuid, key))
            return &disk;
    return nullptr;
}

// Goes through all disks once per kind of key, so the kind outranks the list order: "disk5s1"
// finds the attached volume with that identifier even if an earlier volume bears it as a name.
// Identifiers count only on attached disks, while a UUID also finds a volume on a detached one.
// Both pointers are null when nothing matches.
std::pair<DiskRecord*, VolumeRecord*> Registry::findVolume(const std::string& key) {
    const std::string bare = withoutDevPrefix(key);
    // Device identifiers and UUIDs first: a volume's name may look like either.
    for (auto& disk : disks)
        for (auto& volume : disk.volumes)
            if ((disk.attached && volume.identifier == bare) || sameText(volume.uuid, key))
                return {&disk, &volume};
    for (auto& disk : disks)
        for (auto& volume : disk.volumes)
            if (volume.mountPoint && *volume.mountPoint == key) return {&disk, &volume};
    // A name may be shared; an attached volume wins over one on a detached disk.
    for (bool attachedOnly : {true, false})
        for (auto& disk : disks)
            for (auto& volume : disk.volumes)
                if (volume.name == key && (disk.attached || !attachedOnly)) return {&disk, &volume};
    return {nullptr, nullptr};
}

// Matches the container's identifier, not the disk's own: where disk4 carries container disk5,
// "/dev/disk5" finds that disk here, and `findDisk` finds it under "disk4". Disks without a
// container are passed over before it is read.
DiskRecord* Registry::findContainer(const std::string& key) {
    const std::string bare = withoutDevPrefix(key);
    for (auto& disk : disks)
        if (disk.container && (disk.container->identifier == bare || sameText(disk.container->uuid, key)))
            return &disk;
    return nullptr;
}

}  // namespace moorwick::host

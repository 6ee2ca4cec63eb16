/*
 * Records which object a path names and later decides whether two such records mean the same
 * object. capture() reads device, inode and volume from the file system; matchesFilesystemObject()
 * works on the recorded values alone and touches no file. encoded() and decode() carry the values
 * through the journal, where a missing field stays unset and a field of the wrong kind is refused.
 */
#include "records/DataPathIdentity.hpp"

#include "platform/portable/Error.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace moorwick {
namespace {

std::string parentPath(const std::string& path) {
    std::string p = volume_facts::standardizedPath(path);
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

Error decodingError(const std::string& key) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "无法读取记录中的路径身份字段：%@", {key});
}

// Numbers are stored as signed integers. A missing key gives no value, while a negative number or
// another kind of value throws, so that -1 cannot turn into a huge unsigned number.
std::optional<uint64_t> decodeNumber(const plist::Value& value, const char* key) {
    const plist::Value* v = value.find(key);
    if (!v) return std::nullopt;
    if (!v->isInteger()) throw decodingError(key);
    int64_t n = *v->integerValue();
    if (n < 0) throw decodingError(key);
    return static_cast<uint64_t>(n);
}

}  // namespace

DataPathIdentity DataPathIdentity::capture(const std::string& path, const std::optional<std::string>& volumeUUID) {
    // lstat follows a final link when the path ends in a separator, so "/a/link/" would describe
    // the target. The loop stops at one character to leave "/" whole.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st{};
    // EIO stands in if errno is 0, so a failed lstat is not reported with the code for success.
    if (::lstat(p.c_str(), &st) != 0) throw posixError(errno ? errno : EIO);
    DataPathIdentity id;
    // The device number is kept as its 32-bit pattern so stored values never
    // turn negative, whatever the width of dev_t here.
    id.device = static_cast<uint64_t>(static_cast<uint32_t>(st.st_dev));
    id.inode = static_cast<uint64_t>(st.st_ino);
    if (volumeUUID) {
        id.volumeUUID = volumeUUID;
    } else {
        // A link lies on the volume of its folder, while its target may be on another one, so the
        // folder is asked for the UUID.
        std::string lookup = S_ISLNK(st.st_mode) ? parentPath(p) : p;
        id.volumeUUID = volume_facts::volumeUUID(lookup);
    }
    // If it cannot be told whether the volume keeps file numbers, the identity is treated as an
    // ordinary one and the inode counts.
    if (volume_facts::keepsNoFileNumbers(p).value_or(false)) {
        id.transient = true;
        id.fileType = static_cast<uint32_t>(st.st_mode & S_IFMT);
    }
    return id;
}

bool DataPathIdentity::matchesFilesystemObject(const DataPathIdentity& other) const {
    // Both sides need a device and an inode other than 0, even where the numbers are not compared
    // further down. An identity with only a volume therefore matches nothing here, not even
    // itself.
    if (!device || !inode || *inode == 0) return false;
    if (!other.device || !other.inode || *other.inode == 0) return false;
    // UUID texts match whatever their letter case. The lengths are compared as well because
    // strcasecmp stops at the first NUL. An empty UUID matches nothing.
    const bool sameVolume = volumeUUID && other.volumeUUID && !volumeUUID->empty() &&
                            volumeUUID->size() == other.volumeUUID->size() &&
                            ::strcasecmp(volumeUUID->c_str(), other.volumeUUID->c_str()) == 0;
    // A number such a volume gave proves nothing either way; the volume, by
    // its UUID alone, and the kind of object must be the recorded ones.
    if (transient.value_or(false) || other.transient.value_or(false))
        return sameVolume && (!fileType || !other.fileType || *fileType == *other.fileType);
    if (*other.inode != *inode) return false;
    // Device numbers count only when a UUID is missing on either side. With inode 42 on both sides
    // and equal UUIDs, devices 5 and 9 still match, as after a remount; without the UUIDs they do
    // not.
    if (!volumeUUID || !other.volumeUUID) return *device == *other.device;
    return sameVolume;
}

bool DataPathIdentity::isVolumeOnly() const {
    return !device && !inode && volumeUUID && !volumeUUID->empty();
}

plist::Value DataPathIdentity::encoded() const {
    plist::Value v{plist::Dictionary{}};
    if (device) v.set("device", static_cast<int64_t>(*device));
    if (inode) v.set("inode", static_cast<int64_t>(*inode));
    if (volumeUUID) v.set("volumeUUID", *volumeUUID);
    if (transient) v.set("transient", *transient);
    if (fileType) v.set("fileType", static_cast<int64_t>(*fileType));
    return v;
}

DataPathIdentity DataPathIdentity::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw decodingError("identity");
    DataPathIdentity id;
    id.device = decodeNumber(value, "device");
    id.inode = decodeNumber(value, "inode");
    if (const plist::Value* u = value.find("volumeUUID")) {
        if (!u->stringValue()) throw decodingError("volumeUUID");
        id.volumeUUID = *u->stringValue();
    }
    if (const plist::Value* t = value.find("transient")) {
        if (!t->boolValue()) throw decodingError("transient");
        id.transient = *t->boolValue();
    }
    if (auto type = decodeNumber(value, "fileType")) {
        // Checked before narrowing: 4294967296 would otherwise become 0 and pass as a file type.
        if (*type > UINT32_MAX) throw decodingError("fileType");
        id.fileType = static_cast<uint32_t>(*type);
    }
    return id;
}

}  // namespace moorwick

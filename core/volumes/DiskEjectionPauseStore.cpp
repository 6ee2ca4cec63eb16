#include "core/volumes/DiskEjectionPauseStore.hpp"

#include "platform/files/DurableFile.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/identifiers/UuidText.hpp"

#include <algorithm>
#include <cctype>

namespace moorwick {
namespace {

constexpr size_t kLimit = 1048576;

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Canonically equivalent texts compare equal.
bool same(const std::string& a, const std::string& b) { return a == b || utf8_text::composed(a) == utf8_text::composed(b); }

bool under(const std::string& path, const std::string& mount) {
    if (same(path, mount)) return true;
    const std::string p = utf8_text::composed(path);
    const std::string m = utf8_text::composed(mount);
    return p.size() > m.size() && p.compare(0, m.size(), m) == 0 && p[m.size()] == '/';
}

const plist::Value& required(const plist::Value& v, const char* key) {
    const plist::Value* found = v.find(key);
    if (!found) throw DiskEjectionError::invalidState();
    return *found;
}

std::string text(const plist::Value& v, const char* key) {
    const std::string* s = required(v, key).stringValue();
    if (!s) throw DiskEjectionError::invalidState();
    return *s;
}

std::set<std::string> texts(const plist::Value& v, const char* key) {
    const plist::Array* a = required(v, key).arrayValue();
    if (!a) throw DiskEjectionError::invalidState();
    std::set<std::string> out;
    for (const auto& item : *a) {
        if (!item.stringValue()) throw DiskEjectionError::invalidState();
        out.insert(*item.stringValue());
    }
    return out;
}

bool validMounts(const std::set<std::string>& mounts) {
    return std::all_of(mounts.begin(), mounts.end(), [](const std::string& m) { return !m.empty() && m[0] == '/' && m != "/"; });
}

}  // namespace

DiskEjectionError DiskEjectionError::paused() {
    return DiskEjectionError(Case::paused, 3, "此磁盘的自动挂载已暂停。请重新插入设备以恢复自动挂载。");
}

DiskEjectionError DiskEjectionError::invalidState() {
    return DiskEjectionError(Case::invalidState, 4, "无法读取弹出状态，已暂停自动恢复。请重试或检查日志。");
}

DiskEjectionPauseStore::Snapshot DiskEjectionPauseStore::snapshot() const {
    try {
        return read();
    } catch (DiskEjectionError& invalid) {
        invalid.withPath(fileURL_);
        throw;
    } catch (const Error& unreadable) {
        DiskEjectionError invalid = DiskEjectionError::invalidState();
        invalid.withPath(fileURL_);
        invalid.withUnderlying(unreadable);
        throw invalid;
    }
}

DiskEjectionPauseStore::Snapshot DiskEjectionPauseStore::read() const {
    store_file::ReadOptions bounded;
    bounded.maxBytes = kLimit;
    const auto read = store_file::read(fileURL_, bounded);
    if (!read) return {};
    const std::string& bytes = *read;
    Snapshot snapshot;
    plist::Value document;
    try {
        document = plist::Value::parse(bytes);
    } catch (const Error&) {
        throw DiskEjectionError::invalidState();
    }
    if (!document.isDictionary()) throw DiskEjectionError::invalidState();
    auto version = required(document, "schemaVersion").integerValue();
    if (!version || (*version != 1 && *version != 2)) throw DiskEjectionError::invalidState();
    const plist::Array* pauses = required(document, "pauses").arrayValue();
    if (!pauses) throw DiskEjectionError::invalidState();
    std::set<std::string> ids, connections, imagePaths;
    for (const auto& item : *pauses) {
        if (!item.isDictionary()) throw DiskEjectionError::invalidState();
        Pause p{text(item, "id"), text(item, "displayName"), text(item, "connectionID"), texts(item, "volumeUUIDs"),
                texts(item, "containerUUIDs"), texts(item, "mountPaths")};
        if (!uuid_text::isValid(p.id) || p.connectionID.empty() || p.volumeUUIDs.empty() || !validMounts(p.mountPaths) ||
            !ids.insert(p.id).second || !connections.insert(p.connectionID).second)
            throw DiskEjectionError::invalidState();
        snapshot.pauses.push_back(std::move(p));
    }
    if (const plist::Value* images = document.find("images")) {
        const plist::Array* list = images->arrayValue();
        if (!list || (*version != 2 && !list->empty())) throw DiskEjectionError::invalidState();
        for (const auto& item : *list) {
            if (!item.isDictionary()) throw DiskEjectionError::invalidState();
            ImagePause p{text(item, "imagePath"), texts(item, "volumeUUIDs"), texts(item, "mountPaths")};
            if (p.imagePath.empty() || p.imagePath[0] != '/' || p.volumeUUIDs.empty() || !validMounts(p.mountPaths) ||
                !std::all_of(p.volumeUUIDs.begin(), p.volumeUUIDs.end(), uuid_text::isValid) ||
                !imagePaths.insert(p.imagePath).second)
                throw DiskEjectionError::invalidState();
            snapshot.images.push_back(std::move(p));
        }
    }
    return snapshot;
}

DiskEjectionPauseStore::Snapshot DiskEjectionPauseStore::reconcile(const ExternalDiskInventory& inventory) const {
    Snapshot snapshot = this->snapshot();
    std::vector<Pause> kept;
    for (const auto& pause : snapshot.pauses) {
        const ExternalDiskInventory::Disk* match = nullptr;
        int matches = 0;
        for (const auto& disk : inventory.disks) {
            const bool shares = std::any_of(pause.volumeUUIDs.begin(), pause.volumeUUIDs.end(),
                                            [&](const std::string& uuid) { return disk.volumeUUIDs.count(uuid) > 0; });
            if (shares) {
                match = &disk;
                ++matches;
            }
        }
        // Only one disk that is plainly this drive, seen under a new
        // connection, proves it was taken away and attached again.
        if (matches == 1 && match->connectionID != pause.connectionID) continue;
        kept.push_back(pause);
    }
    if (kept.size() == snapshot.pauses.size()) return snapshot;
    snapshot.pauses = std::move(kept);
    write(snapshot);
    return snapshot;
}

void DiskEjectionPauseStore::write(const Snapshot& snapshot) const {
    auto strings = [](const std::set<std::string>& values) {
        plist::Array array;
        for (const auto& v : values) array.emplace_back(v);
        return array;
    };
    plist::Array pauses, images;
    for (const auto& p : snapshot.pauses)
        pauses.emplace_back(plist::Dictionary{{"id", p.id},
                                              {"displayName", p.displayName},
                                              {"connectionID", p.connectionID},
                                              {"volumeUUIDs", strings(p.volumeUUIDs)},
                                              {"containerUUIDs", strings(p.containerUUIDs)},
                                              {"mountPaths", strings(p.mountPaths)}});
    for (const auto& i : snapshot.images)
        images.emplace_back(plist::Dictionary{
            {"imagePath", i.imagePath}, {"volumeUUIDs", strings(i.volumeUUIDs)}, {"mountPaths", strings(i.mountPaths)}});
    const plist::Value document(
        plist::Dictionary{{"schemaVersion", int64_t{2}}, {"pauses", std::move(pauses)}, {"images", std::move(images)}});
    DurableFile::write(document.serialize(plist::Format::binary), fileURL_, 0600);
}

bool DiskEjectionPauseStore::Snapshot::blocks(const std::vector<std::optional<std::string>>& volumeUUIDs,
                                              const std::vector<std::string>& paths,
                                              const std::optional<std::string>& containerUUID) const {
    std::set<std::string> asked;
    for (const auto& uuid : volumeUUIDs)
        if (uuid) asked.insert(upper(*uuid));
    auto sharesUUID = [&](const std::set<std::string>& stored) {
        return std::any_of(stored.begin(), stored.end(), [&](const std::string& s) { return asked.count(s) > 0; });
    };
    auto underAny = [&](const std::set<std::string>& mounts) {
        for (const auto& path : paths)
            for (const auto& mount : mounts)
                if (under(path, mount)) return true;
        return false;
    };
    for (const auto& image : images) {
        if (sharesUUID(image.volumeUUIDs) || underAny(image.mountPaths)) return true;
        for (const auto& path : paths)
            if (same(path, image.imagePath)) return true;
    }
    for (const auto& pause : pauses) {
        if (sharesUUID(pause.volumeUUIDs) || underAny(pause.mountPaths)) return true;
        if (containerUUID && pause.containerUUIDs.count(upper(*containerUUID))) return true;
    }
    return false;
}

}  // namespace moorwick

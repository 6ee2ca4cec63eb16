#pragma once
// The portal records: for every local portal of a relocated application, the
// external copy it stands for, the volume that held it, whether a portal is
// expected at the local place and whether the application was moved out or
// back. Moves, links, deletions and the search exclusion write it; scans,
// portal upkeep and the update guardian read it to find a portal's external
// copy and to tell a portal the user deleted from one that is merely missing.
//
// One JSON file; every change is a whole-file read-modify-write under a lock
// that every store of the same file in this process shares, and the file is
// replaced atomically, so a reader in another process never sees half of it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

enum class AppSearchLifecycle { migrated, restored };

// The owners the application had when it was moved out, kept for its move
// back: a volume that ignores owners gives every item the mover's own, and
// the transfer's baselines end with the transfer. The root's owner and group,
// and only the items whose differ from it; past `maxDiffering` items only
// the root's are kept (`truncated`).
struct AppBundleOwnership {
    struct Owner {
        uint32_t uid = 0;
        uint32_t gid = 0;
        bool operator==(const Owner&) const = default;
    };
    static constexpr size_t maxDiffering = 512;
    Owner root;
    std::map<std::string, Owner> differing;  // relative path -> owner
    bool truncated = false;
    bool operator==(const AppBundleOwnership&) const = default;
};

// The modes the application had when it was moved out to a volume that
// keeps none (FAT, exFAT: every item there reads the mount's one mode), kept
// for its move back as its owners are: the root's mode, the mode most of its
// folders share and the one most of its other items share, each item whose
// mode differs from its kind's (past `maxDiffering` items none more), and a
// digest of every item's path and kind. A move back that finds the very
// items the digest names knows every mode; one that finds others knows only
// the root's and those listed.
//
// Such a volume keeps only a coarse modification time (whole seconds, or a
// few hundredths of one), so the part of each item's time it lost is kept
// too: for every item the digest names, in its order, the nanoseconds the
// volume showed less than the original right after the copy, and a digest
// of those shown times. A move back that finds the same items showing the
// same times gives every one its original time; any other keeps the
// volume's. None is kept for more than `maxLostTimes` items.
struct AppBundleModes {
    static constexpr size_t maxDiffering = 1024;
    static constexpr size_t maxLostTimes = 262144;
    uint16_t root = 0755;
    uint16_t folders = 0755;
    uint16_t others = 0644;
    std::map<std::string, uint16_t> differing;  // relative path -> mode
    bool truncated = false;
    std::string itemsDigest;  // lower-case hexadecimal SHA-256
    std::vector<uint32_t> lostTimes;   // empty: none kept
    std::string shownTimesDigest;      // lower-case hexadecimal SHA-256
    bool operator==(const AppBundleModes&) const = default;
};

struct AppSearchRecord {
    std::string name;
    std::string localPath;     // standardized path of the local portal; the record's identity
    std::string externalPath;  // standardized path of the real application
    std::optional<std::string> volumeUUID;
    bool expectsLocalEntry = true;
    std::optional<AppSearchLifecycle> lifecycle;
    std::optional<bool> remainingExternal;
    std::optional<std::string> targetBundleIdentifier;
    std::optional<AppBundleOwnership> ownership;
    std::optional<AppBundleModes> modes;

    const std::string& id() const { return localPath; }
    bool operator==(const AppSearchRecord&) const = default;
};

class AppSearchRecordStore {
public:
    static constexpr const char* fileName = "app-search-records.json";

    enum class Presence { present, absent, undetermined };

    // The store on ~/Library/Application Support/Moorwick/app-search-records.json.
    static AppSearchRecordStore& shared();
    // No path: the default file.
    explicit AppSearchRecordStore(std::optional<std::string> filePath = std::nullopt);

    const std::string& filePath() const { return filePath_; }
    // Held while the file is read or written; shared by every store of the file.
    std::mutex& lock() const { return *lock_; }

    // Every record in file order; no file is an empty list. Read and decoding
    // errors are thrown (the store never repairs or resets a damaged file).
    std::vector<AppSearchRecord> loadRecords() const;
    // The same, for a caller that already holds lock().
    std::vector<AppSearchRecord> loadRecordsLocked() const;

    // Inserts or updates the record of a portal. An existing record for
    // another external copy is re-paired only by an explicit operation (a
    // move, a link), never by a scan that merely found the portal.
    void record(const std::string& name, const std::string& localPortalPath, const std::string& externalAppPath,
                bool expectsLocalEntry, bool explicitOperation) const;
    void setExpectedPresence(const std::string& localPortalPath, bool present) const;
    void markRestored(const std::string& localPortalPath, bool remainingExternal) const;
    // Keeps the owners of the application moved out from `localPortalPath` to
    // `externalAppPath` on its record (made as a move makes it when missing).
    void rememberOwnership(const std::string& name, const std::string& localPortalPath, const std::string& externalAppPath,
                           const AppBundleOwnership& ownership) const;
    // The owners kept for the application at `externalAppPath` whose portal is
    // `localPortalPath`; nullopt when none were kept for that pair.
    std::optional<AppBundleOwnership> rememberedOwnership(const std::string& localPortalPath,
                                                          const std::string& externalAppPath) const;
    // Keeps the modes of the application moved out from `localPortalPath` to
    // `externalAppPath` on its record (made as a move makes it when missing);
    // none forgets what was kept.
    void rememberModes(const std::string& name, const std::string& localPortalPath, const std::string& externalAppPath,
                       const std::optional<AppBundleModes>& modes) const;
    // The modes kept for the application at `externalAppPath` whose portal is
    // `localPortalPath`; nullopt when none were kept for that pair.
    std::optional<AppBundleModes> rememberedModes(const std::string& localPortalPath, const std::string& externalAppPath) const;
    // Moves the records of one external copy to a new path, refusing with
    // "应用记录已改变，请重新扫描后重试。" when they differ from `snapshots`.
    void retarget(const std::string& from, const std::string& to, const std::vector<AppSearchRecord>& snapshots) const;

    // What the folder listings show at a portal path: a link is judged by its
    // own name, a missing folder by its first existing ancestor.
    static Presence observedLocalPresence(const std::string& url);
    // Brings every expectsLocalEntry in line with what is observed.
    void reconcileLocalPresence() const;

    static std::vector<AppSearchRecord> decode(const std::string& bytes);
    static std::string encode(const std::vector<AppSearchRecord>& records);

private:
    void mutate(const std::function<void(std::vector<AppSearchRecord>&)>& change) const;
    // `keep` changes the record of the pair (made as a move makes it when missing).
    void rememberFor(const std::string& name, const std::string& localPortalPath, const std::string& externalAppPath,
                     const std::function<void(AppSearchRecord&)>& keep) const;
    std::optional<AppSearchRecord> recordOfPair(const std::string& localPortalPath, const std::string& externalAppPath) const;
    static std::shared_ptr<std::mutex> lockFor(const std::string& path);

    std::string filePath_;
    std::shared_ptr<std::mutex> lock_;
};

}  // namespace moorwick

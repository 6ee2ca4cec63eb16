#pragma once
// What the journal needs to know of the tree snapshots kept in transfer
// records: whether they decode, the restored-root ownership they record,
// whether they carry the ownership-compatibility summary or a resource fork,
// and the owner and identity of their root folder. Results are cached per
// store under the content key of the bytes (byte count and SHA-256), so an
// unchanged journal is not decoded again on every load; the cache is trimmed
// to the snapshots still referenced and dropped whole when it grows too large.
#include "records/ContainerMountStoreError.hpp"
#include "records/DataTransferRecord.hpp"
#include "platform/plist/PropertyList.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace moorwick {

struct BaselineKey {
    int64_t byteCount = 0;
    std::array<uint8_t, 32> digest{};

    explicit BaselineKey(const plist::Data& bytes);
    // Bytes named beside the journal are known by what names them, unread.
    explicit BaselineKey(const SharedSnapshotBytes& bytes);
    BaselineKey() = default;
    bool operator==(const BaselineKey&) const = default;
    bool operator<(const BaselineKey& other) const {
        return byteCount != other.byteCount ? byteCount < other.byteCount : digest < other.digest;
    }
    struct Hash {
        size_t operator()(const BaselineKey& key) const;
    };
};

// The content keys of one transfer's three snapshots.
struct TransferBaselineKeys {
    std::optional<BaselineKey> baseline;
    std::optional<BaselineKey> sourceBaseline;
    std::optional<BaselineKey> preparationRemovalBaseline;

    TransferBaselineKeys() = default;
    explicit TransferBaselineKeys(const DataTransferRecord& record);
    std::vector<BaselineKey> allKeys() const;
};

class BaselineValidation {
public:
    BaselineValidation() = default;
    // A copy holds the cached answers, not the snapshot last read whole.
    BaselineValidation(const BaselineValidation& other);
    BaselineValidation& operator=(const BaselineValidation&) = delete;

    struct SnapshotValidation {
        struct Root {
            uint32_t uid = 0;
            int32_t device = 0;
            uint64_t inode = 0;
        };
        bool decodes = false;
        // The root folder, when the snapshot names exactly one root that is a folder.
        std::optional<Root> legacyRoot;
    };

    // Never fails: an undecodable snapshot reports decodes false.
    SnapshotValidation snapshotValidation(const plist::Data& bytes, const std::optional<BaselineKey>& key);
    // The same, reading bytes named beside the journal only when not cached.
    SnapshotValidation snapshotValidation(const SharedSnapshotBytes& bytes, const std::optional<BaselineKey>& key);
    // The restored-root ownership a record carries must agree with its
    // verified baseline and with the legacy restore rules.
    void validateLegacyOwnership(const DataTransferRecord& record, const std::optional<BaselineKey>& key);
    // Whether the record's baseline carries the ownership-compatibility summary.
    bool hasOwnershipCompatibility(const DataTransferRecord& record, const std::optional<BaselineKey>& key);
    // Whether any of the record's snapshots records a resource fork.
    bool hasResourceForkContract(const DataTransferRecord& record, const std::optional<TransferBaselineKeys>& keys);

    // The intent check of a legacy mount restore that carries legacy ownership evidence.
    static void validateLegacyOwnershipIntent(const DataTransferRecord& record);

    void clearIfNonEmpty();
    void retainOnly(const std::set<BaselineKey>& keys);
    // Empties the cache once any of its maps holds more than this many entries.
    static constexpr size_t memoryBound = 32;
    void boundMemory();
    size_t entryCount() const;

private:
    struct LegacyOwnershipMarker {
        std::optional<DataTransferRecord::Ownership> restoredRootOwnership;
    };
    template <typename K, typename V>
    using Map = std::unordered_map<K, V, BaselineKey::Hash>;

    Map<BaselineKey, LegacyOwnershipMarker> legacyOwnership_;
    Map<BaselineKey, bool> ownershipCompatibility_;
    Map<BaselineKey, bool> resourceForks_;
    Map<BaselineKey, SnapshotValidation> snapshots_;
    // What the validations ask of the last snapshot read, kept while one
    // validation asks its several questions (each would read the same bytes
    // again) and dropped by boundMemory at the end of every load and write.
    // Only these facts are kept, never the decoded list: the entries of a
    // folder of a million files are read one at a time.
    struct Parsed {
        BaselineKey key;
        bool readable = false;    // the bytes are a property list
        bool dictionary = false;  // whose top is a keyed record
        std::optional<plist::Value> restoredRootOwnership;
        std::optional<plist::Value> ownershipCompatibility;
        // Whether an entry records a resource fork; nothing when the entries
        // cannot be read as a list of entry summaries.
        std::optional<bool> resourceForkMarker;
        // The entries are a list of keyed records, one of which names a fork.
        bool entriesAllRecords = false;
        bool entriesNameFork = false;
    };
    std::optional<Parsed> parsed_;
    template <class Bytes>
    static SnapshotValidation lookAt(const Bytes& bytes);
    template <class Bytes>
    static void readCompactFacts(const Bytes& bytes, Parsed& facts);
    const Parsed& parsed(const plist::Data& bytes, const BaselineKey& key);
    const Parsed& parsed(const SharedSnapshotBytes& bytes, const BaselineKey& key);
};

}  // namespace moorwick

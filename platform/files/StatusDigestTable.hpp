#pragma once
// The digests the content digest memory keeps by status alone, one compact
// record per file: a move of a folder of a million files keeps two million
// of them (the source and its copy), so each costs what its facts need and
// little more (about 76 bytes, against some 210 in node-based containers).
// Records sit in blocks that never move, so the table grows without ever
// holding itself twice; only the index of positions is made anew, at a few
// bytes a record.
#include "platform/files/ContentDigestMemo.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace moorwick::content_digest_memo {

class StatusDigestTable {
public:
    struct Found {
        FileStamp stamp;
        Digest digest;
    };

    StatusDigestTable() = default;
    StatusDigestTable(const StatusDigestTable&) = delete;
    StatusDigestTable& operator=(const StatusDigestTable&) = delete;

    size_t size() const { return count_; }

    // Whether a stamp's times fit the record exactly (to the nanosecond, in
    // 64 bits): one that does not is never kept.
    static bool fits(const FileStamp& stamp);

    // Keeps `digest` for the file of `stamp` (its device and inode), in
    // place of what was kept for it. False when the stamp does not fit.
    bool put(const FileStamp& stamp, const Digest& digest);
    std::optional<Found> find(uint64_t device, uint64_t inode) const;
    void erase(uint64_t device, uint64_t inode);
    // Forgets every record of `device` at once, and gives back the memory
    // they and their part of the index took.
    void eraseDevice(uint64_t device);
    // Forgets everything and gives the memory back.
    void clear();

    // Among a few records picked by chance, the smallest file's size and
    // identity: the one to give way to a larger file once the table is full.
    // Nothing when the table is empty.
    struct Smallest {
        int64_t size;
        uint64_t device;
        uint64_t inode;
    };
    std::optional<Smallest> smallestOfSample();

    // The bytes the table holds now, its blocks and index included.
    size_t memoryBytes() const;

private:
#pragma pack(push, 4)
    struct Record {
        uint64_t inode;
        int64_t size;
        int64_t modifiedNs;
        int64_t changedNs;
        Digest digest;
        uint32_t device;  // position in devices_
    };
#pragma pack(pop)
    static constexpr size_t kBlockRecords = 4096;
    static constexpr uint32_t kEmpty = UINT32_MAX;

    Record& at(size_t position) { return blocks_[position / kBlockRecords][position % kBlockRecords]; }
    const Record& at(size_t position) const { return blocks_[position / kBlockRecords][position % kBlockRecords]; }
    std::optional<uint32_t> deviceIndex(uint64_t device) const;
    size_t slotOf(uint32_t device, uint64_t inode) const;
    // The index slot holding `position`, or the empty slot where the file would go.
    size_t probe(uint32_t device, uint64_t inode) const;
    void grow();
    // Makes the index anew at `slots` (a power of two) over every record.
    void reindex(size_t slots);
    void removeSlot(size_t slot);
    FileStamp stampOf(const Record& r) const;

    std::vector<uint64_t> devices_;
    std::vector<std::unique_ptr<Record[]>> blocks_;
    std::vector<uint32_t> index_;  // positions of records, kEmpty where none; a power of two long
    size_t count_ = 0;
    uint64_t chance_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace moorwick::content_digest_memo

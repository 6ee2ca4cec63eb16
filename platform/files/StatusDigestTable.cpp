/*
 * Keeps one fixed-size record per file, found by device and inode through an open-addressed index
 * of record positions. Records lie dense at positions 0 to count_ - 1 across the blocks, and each
 * has exactly one index slot, which insertion and removal must preserve. A record names its device
 * by position in devices_, so entries there are not removed singly, only all together by clear.
 * Nothing here locks: the caller must keep other calls out while one changes the table.
 */
#include "platform/files/StatusDigestTable.hpp"

#include <algorithm>

namespace moorwick::content_digest_memo {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
// Seconds whose nanoseconds still fit in 64 bits, with room to spare (the
// year 2255 either way of 1970).
constexpr int64_t kMostSeconds = 9'000'000'000;

bool fitsTime(const timespec& t) {
    return t.tv_sec > -kMostSeconds && t.tv_sec < kMostSeconds && t.tv_nsec >= 0 && t.tv_nsec < kNanosecondsPerSecond;
}

int64_t nanosecondsOf(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNanosecondsPerSecond + t.tv_nsec; }

// Rounds toward the past, because integer division rounds toward zero and tv_nsec may not be
// negative: -1 ns divides into 0 s and -1 ns, and becomes -1 s and 999,999,999 ns. This undoes
// nanosecondsOf exactly for the times fitsTime admits.
timespec timeOf(int64_t ns) {
    int64_t seconds = ns / kNanosecondsPerSecond;
    int64_t rest = ns % kNanosecondsPerSecond;
    if (rest < 0) {
        rest += kNanosecondsPerSecond;
        --seconds;
    }
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>(rest);
    return t;
}

// Scatters neighbouring inode numbers over the index: slotOf keeps only the low bits of the
// result, so these must depend on the whole input.
uint64_t mixed(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

bool StatusDigestTable::fits(const FileStamp& stamp) {
    return fitsTime(stamp.modificationTime) && fitsTime(stamp.changeTime);
}

std::optional<uint32_t> StatusDigestTable::deviceIndex(uint64_t device) const {
    for (size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i] == device) return static_cast<uint32_t>(i);
    return std::nullopt;
}

size_t StatusDigestTable::slotOf(uint32_t device, uint64_t inode) const {
    return static_cast<size_t>(mixed(inode ^ (static_cast<uint64_t>(device) << 48))) & (index_.size() - 1);
}

// Ends because put leaves at least a quarter of the slots empty. The index must not have zero
// slots, as the mask would then wrap: find and erase return early on an empty table, and put grows
// first.
size_t StatusDigestTable::probe(uint32_t device, uint64_t inode) const {
    const size_t mask = index_.size() - 1;
    size_t slot = slotOf(device, inode);
    while (index_[slot] != kEmpty) {
        const Record& r = at(index_[slot]);
        if (r.inode == inode && r.device == device) return slot;
        slot = (slot + 1) & mask;
    }
    return slot;
}

void StatusDigestTable::grow() { reindex(std::max<size_t>(1024, index_.size() * 2)); }

void StatusDigestTable::reindex(size_t slots) {
    std::vector<uint32_t> made(slots, kEmpty);
    index_.swap(made);
    std::vector<uint32_t>().swap(made);
    const size_t mask = index_.size() - 1;
    for (size_t position = 0; position < count_; ++position) {
        const Record& r = at(position);
        size_t slot = slotOf(r.device, r.inode);
        while (index_[slot] != kEmpty) slot = (slot + 1) & mask;
        index_[slot] = static_cast<uint32_t>(position);
    }
}

bool StatusDigestTable::put(const FileStamp& stamp, const Digest& digest) {
    if (!fits(stamp)) {
        // What was kept describes an earlier state of the file, so it goes even though the new
        // stamp cannot be stored.
        erase(stamp.device, stamp.inode);
        return false;
    }
    // Positions are 32 bits, the last value marking an empty slot.
    if (count_ >= kEmpty - 1) return false;
    uint32_t device = 0;
    if (auto known = deviceIndex(stamp.device)) {
        device = *known;
    } else {
        device = static_cast<uint32_t>(devices_.size());
        devices_.push_back(stamp.device);
    }
    // At most three quarters of the index is taken.
    if ((count_ + 1) * 4 > index_.size() * 3) grow();
    // Searched only after a possible grow, which gives records new slots: with 1024 slots, the
    // 769th record (3076 > 3072) doubles the index first.
    const size_t slot = probe(device, stamp.inode);
    const Record record{stamp.inode, stamp.size, nanosecondsOf(stamp.modificationTime), nanosecondsOf(stamp.changeTime),
                        digest, device};
    if (index_[slot] != kEmpty) {
        at(index_[slot]) = record;
        return true;
    }
    if (count_ == blocks_.size() * kBlockRecords) blocks_.push_back(std::make_unique<Record[]>(kBlockRecords));
    at(count_) = record;
    index_[slot] = static_cast<uint32_t>(count_);
    ++count_;
    return true;
}

FileStamp StatusDigestTable::stampOf(const Record& r) const {
    FileStamp stamp;
    stamp.device = devices_[r.device];
    stamp.inode = r.inode;
    stamp.size = r.size;
    stamp.modificationTime = timeOf(r.modifiedNs);
    stamp.changeTime = timeOf(r.changedNs);
    return stamp;
}

std::optional<StatusDigestTable::Found> StatusDigestTable::find(uint64_t device, uint64_t inode) const {
    if (count_ == 0) return std::nullopt;
    const auto known = deviceIndex(device);
    if (!known) return std::nullopt;
    const size_t slot = probe(*known, inode);
    if (index_[slot] == kEmpty) return std::nullopt;
    const Record& r = at(index_[slot]);
    return Found{stampOf(r), r.digest};
}

void StatusDigestTable::removeSlot(size_t slot) {
    // Linear probing's deletion by shifting back: every record after the
    // hole that could live in it moves in, so that no search stops short.
    const size_t mask = index_.size() - 1;
    size_t hole = slot;
    for (;;) {
        index_[hole] = kEmpty;
        size_t next = hole;
        for (;;) {
            next = (next + 1) & mask;
            if (index_[next] == kEmpty) return;
            const Record& r = at(index_[next]);
            const size_t home = slotOf(r.device, r.inode);
            // True when the record's home lies after the hole, going round the end, up to next:
            // its search then never crosses the hole. With hole 5 and next 7, home 6 stays but
            // home 4 moves; with hole 1022 and next 1 of 1024 slots, homes 1023, 0 and 1 stay.
            const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (!stays) break;
        }
        index_[hole] = index_[next];
        hole = next;
    }
}

void StatusDigestTable::erase(uint64_t device, uint64_t inode) {
    if (count_ == 0) return;
    const auto known = deviceIndex(device);
    if (!known) return;
    const size_t slot = probe(*known, inode);
    if (index_[slot] == kEmpty) return;
    const size_t position = index_[slot];
    removeSlot(slot);
    // The last record fills the gap, so that the records stay dense.
    const size_t last = count_ - 1;
    if (position != last) {
        const Record moved = at(last);
        // Looked up anew, as removeSlot may have shifted the last record's slot.
        index_[probe(moved.device, moved.inode)] = static_cast<uint32_t>(position);
        at(position) = moved;
    }
    // Blocks are then freed only once two blocks' worth of places lie unused, so erasing and
    // adding around a block's edge does not free and allocate each time: 4096 records left in
    // three blocks give up one.
    --count_;
    while (blocks_.size() * kBlockRecords >= count_ + 2 * kBlockRecords) blocks_.pop_back();
}

void StatusDigestTable::eraseDevice(uint64_t device) {
    const auto known = deviceIndex(device);
    if (!known) return;
    // Packs the remaining records toward the front in their order; positions change, so the index
    // is stale until reindex.
    size_t kept = 0;
    for (size_t position = 0; position < count_; ++position) {
        if (at(position).device == *known) continue;
        if (kept != position) at(kept) = at(position);
        ++kept;
    }
    if (kept == count_) return;
    count_ = kept;
    if (count_ == 0) {
        clear();
        return;
    }
    blocks_.resize((count_ + kBlockRecords - 1) / kBlockRecords);
    blocks_.shrink_to_fit();
    // The smallest index that takes the records and one more at three quarters.
    size_t slots = 1024;
    while ((count_ + 1) * 4 > slots * 3) slots *= 2;
    reindex(slots);
}

void StatusDigestTable::clear() {
    // Swapped with empty vectors, since clearing a vector keeps its capacity.
    std::vector<uint64_t>().swap(devices_);
    std::vector<std::unique_ptr<Record[]>>().swap(blocks_);
    std::vector<uint32_t>().swap(index_);
    count_ = 0;
}

std::optional<StatusDigestTable::Smallest> StatusDigestTable::smallestOfSample() {
    if (count_ == 0) return std::nullopt;
    std::optional<Smallest> smallest;
    // Eight xorshift draws, which may pick a record twice; chance_ starts nonzero and so never
    // becomes zero, where it would stick. On equal sizes the first one drawn stays.
    for (int n = 0; n < 8; ++n) {
        chance_ ^= chance_ << 13;
        chance_ ^= chance_ >> 7;
        chance_ ^= chance_ << 17;
        const Record& r = at(static_cast<size_t>(chance_ % count_));
        if (!smallest || r.size < smallest->size) smallest = Smallest{r.size, devices_[r.device], r.inode};
    }
    return smallest;
}

size_t StatusDigestTable::memoryBytes() const {
    return sizeof(*this) + blocks_.size() * kBlockRecords * sizeof(Record) +
           blocks_.capacity() * sizeof(std::unique_ptr<Record[]>) + index_.capacity() * sizeof(uint32_t) +
           devices_.capacity() * sizeof(uint64_t);
}

}  // namespace moorwick::content_digest_memo

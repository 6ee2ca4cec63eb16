/*
 * Stores the entries of a tree compactly: small fixed-size records in blocks, which refer by
 * position to names, shared facts and rarely needed extras kept beside them. Entries come in
 * through push_back with a full path, or through appendChild with a known parent, and both end in
 * append. Where the parent is known, only the last part of the path is stored, and path() puts the
 * whole together by walking up the parent links. sortByStandardOrder moves the records and
 * renumbers those links, so a position taken before a sort may mean another entry afterwards.
 */
#include "core/treecopy/TreeCopyEntryList.hpp"

#include "platform/portable/Utf8Text.hpp"
#include "core/fs/TreeCopyError.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

namespace moorwick {
namespace {

// The low 12 bits of a position select the record within its block and the rest select the block:
// position 5000 is record 904 of block 1.
constexpr size_t kBlockBits = 12;
constexpr size_t kBlockSize = size_t{1} << kBlockBits;  // records per block
constexpr size_t kNameChunk = size_t{1} << 20;          // bytes per name chunk
// In Record::extra: the entry has nothing in the side table.
constexpr uint32_t kNoExtra = UINT32_MAX;

// Tells where an entry's recorded digest lies. With noDigest the record's bytes may still carry
// one put there by holdDigest, which counts as not recorded.
enum DigestForm : uint8_t { noDigest = 0, inlineDigest = 1, extraDigest = 2 };

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// ASCII.
bool isASCII(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The key a text sorts by: itself when plain ASCII, else its composed form.
std::string_view sortKey(std::string_view text, std::string& composed) {
    // The result points into `text` or into `composed`, so both must outlive it. Composition
    // leaves ASCII unchanged, which spares the usual name an allocation.
    if (isASCII(text)) return text;
    composed = utf8_text::composed(std::string(text));
    return composed;
}

// Each side needs its own buffer, as both keys are in use during the comparison. The bytes compare
// as unsigned values.
bool standardLess(std::string_view a, std::string_view b) {
    std::string ca, cb;
    return sortKey(a, ca) < sortKey(b, cb);
}

}  // namespace

// 96 bytes. What most objects of a tree have in common (device, owner,
// group, flags, mode) is stored once in the list's table of facts, and times
// keep their nanoseconds in 32 bits; a recorded time whose nanoseconds do not
// fit is kept whole in the side table.
struct TreeCopyEntryList::Record {
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t birthSeconds = 0;
    int64_t modificationSeconds = 0;
    // Where Names put the text: chunk number in the upper 32 bits, offset within the chunk in the
    // lower 32.
    uint64_t nameAt = 0;
    // Valid as a recorded digest only with inlineDigest; see also holdDigest.
    uint8_t digest[32] = {};
    uint32_t birthNanoseconds = 0;
    uint32_t modificationNanoseconds = 0;
    // Position of the containing folder's entry, or none for the root and for entries filed under
    // their whole path.
    uint32_t parent = none;
    uint32_t extra = kNoExtra;
    // Row in the facts table, shared by all entries with the same combination.
    uint32_t facts = 0;
    // 24 bits, which is why append refuses names of 16 MiB and more.
    uint32_t nameLength : 24 = 0;
    uint32_t kind : 3 = 0;
    uint32_t digestForm : 2 = noDigest;
    // Set when both times are in the Extra; the four time fields above then stay zero.
    uint32_t timesApart : 1 = 0;
};

// What few entries have: kept aside so that the record stays small.
struct TreeCopyEntryList::Extra {
    std::map<std::string, TreeCopyBytes> extendedAttributes;
    std::optional<TreeCopyResourceFork> resourceFork;
    std::optional<std::string> acl;
    std::optional<std::string> linkTarget;
    std::optional<std::string> hardlinkGroup;
    std::optional<TreeCopyBytes> digest;  // one that is not 32 bytes long
    // Birth and modification time, when a nanosecond count is out of the record's range.
    std::optional<std::pair<TreeCopyTimestamp, TreeCopyTimestamp>> times;
};

// The device, owner, group, flags and mode of entries, each combination once.
class TreeCopyEntryList::FactsTable {
public:
    struct Facts {
        int32_t device = 0;
        uint32_t uid = 0;
        uint32_t gid = 0;
        uint32_t flags = 0;
        uint16_t mode = 0;
        bool operator==(const Facts&) const = default;
    };

    // Returns the row of a known combination or adds a new one. Rows are never changed or removed,
    // so a row number held by a record keeps its meaning, even when setMode leaves a row that no
    // record uses.
    uint32_t intern(const Facts& facts) {
        if (auto it = positions_.find(facts); it != positions_.end()) return it->second;
        if (rows_.size() >= UINT32_MAX) throw TreeCopyError::unsafeLayout("");
        const auto at = static_cast<uint32_t>(rows_.size());
        rows_.push_back(facts);
        positions_.emplace(facts, at);
        return at;
    }
    // The reference may dangle once intern adds a row and the vector grows.
    const Facts& operator[](uint32_t at) const { return rows_[at]; }

private:
    struct Hash {
        // Going through uint32_t keeps a negative device number from filling the upper half with
        // sign bits. The last shift brings high bits down to the low ones. A collision costs only
        // time, since equality decides.
        size_t operator()(const Facts& f) const {
            uint64_t h = static_cast<uint32_t>(f.device);
            for (uint64_t part : {uint64_t{f.uid}, uint64_t{f.gid}, uint64_t{f.flags}, uint64_t{f.mode}})
                h = (h ^ part) * 0x100000001b3ull;
            return static_cast<size_t>(h ^ (h >> 29));
        }
    };
    std::vector<Facts> rows_;
    std::unordered_map<Facts, uint32_t, Hash> positions_;
};

// Every name, back to back, in chunks that never move.
class TreeCopyEntryList::Names {
public:
    // Returns the place to pass to view(). Offset 10 in the third chunk, for example, gives 2 in
    // the upper half and 10 in the lower, 0x20000000A.
    uint64_t add(std::string_view name) {
        // A name is never split: if it does not fit, the rest of the chunk stays unused. One
        // longer than a normal chunk gets a chunk of exactly its size.
        if (chunks_.empty() || used_ + name.size() > capacity_) {
            capacity_ = std::max(kNameChunk, name.size());
            chunks_.push_back(std::make_unique<char[]>(capacity_));
            used_ = 0;
        }
        const uint64_t at = (static_cast<uint64_t>(chunks_.size() - 1) << 32) | used_;
        if (!name.empty()) std::memcpy(chunks_.back().get() + used_, name.data(), name.size());
        used_ += name.size();
        return at;
    }
    // The view stays valid as more names are added, because only the pointers to the chunks move.
    // It ends when the list is cleared, assigned to or destroyed.
    std::string_view view(uint64_t at, uint32_t length) const {
        if (length == 0) return {};
        return {chunks_[at >> 32].get() + (at & 0xFFFFFFFFu), length};
    }

private:
    std::vector<std::unique_ptr<char[]>> chunks_;
    size_t capacity_ = 0;
    size_t used_ = 0;
};

// names_ and facts_ are never null between calls; the other methods use them without a test.
TreeCopyEntryList::TreeCopyEntryList() : names_(std::make_unique<Names>()), facts_(std::make_unique<FactsTable>()) {}

TreeCopyEntryList::TreeCopyEntryList(std::initializer_list<Entry> entries) : TreeCopyEntryList() {
    for (const auto& e : entries) push_back(e);
}

TreeCopyEntryList::TreeCopyEntryList(const std::vector<Entry>& entries) : TreeCopyEntryList() {
    for (const auto& e : entries) push_back(e);
}

TreeCopyEntryList::TreeCopyEntryList(const TreeCopyEntryList& other) : TreeCopyEntryList() { copyFrom(other); }

TreeCopyEntryList& TreeCopyEntryList::operator=(const TreeCopyEntryList& other) {
    if (this != &other) {
        // For a self-assignment this would destroy the entries about to be copied, hence the test
        // above.
        clear();
        copyFrom(other);
    }
    return *this;
}

// Moving leaves the two pointers of `other` null, so it gets new tables and remains usable as an
// empty list. Its count is a plain number that a move does not reset, and it must return to 0
// along with the blocks, since append decides by the count when to add one.
TreeCopyEntryList::TreeCopyEntryList(TreeCopyEntryList&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      names_(std::move(other.names_)),
      facts_(std::move(other.facts_)),
      extras_(std::move(other.extras_)),
      count_(other.count_),
      ordered_(other.ordered_),
      lastPath_(std::move(other.lastPath_)),
      lastPathKnown_(other.lastPathKnown_) {
    other.names_ = std::make_unique<Names>();
    other.facts_ = std::make_unique<FactsTable>();
    other.count_ = 0;
    other.ordered_ = true;
    other.lastPathKnown_ = false;
}

TreeCopyEntryList& TreeCopyEntryList::operator=(TreeCopyEntryList&& other) noexcept {
    if (this != &other) {
        blocks_ = std::move(other.blocks_);
        names_ = std::move(other.names_);
        facts_ = std::move(other.facts_);
        extras_ = std::move(other.extras_);
        count_ = other.count_;
        ordered_ = other.ordered_;
        lastPath_ = std::move(other.lastPath_);
        lastPathKnown_ = other.lastPathKnown_;
        other.names_ = std::make_unique<Names>();
        other.facts_ = std::make_unique<FactsTable>();
        other.count_ = 0;
        other.ordered_ = true;
        other.lastPathKnown_ = false;
    }
    return *this;
}

TreeCopyEntryList::~TreeCopyEntryList() = default;

// Expects this list to be empty, as both callers ensure: records are written from position 0 on.
void TreeCopyEntryList::copyFrom(const TreeCopyEntryList& other) {
    // Names are copied again one by one, so the copy holds no unused space.
    for (size_t i = 0; i < other.count_; ++i) {
        if (i % kBlockSize == 0) blocks_.push_back(std::make_unique<Record[]>(kBlockSize));
        Record& r = record(i);
        // Takes over parent, facts and extra as they are, which holds because order, facts table
        // and extras are copied unchanged. Only nameAt refers to the other list's chunks and must
        // be replaced at once.
        r = other.record(i);
        r.nameAt = names_->add(other.name(i));
    }
    *facts_ = *other.facts_;
    count_ = other.count_;
    extras_ = other.extras_;
    ordered_ = other.ordered_;
    lastPath_ = other.lastPath_;
    lastPathKnown_ = other.lastPathKnown_;
}

void TreeCopyEntryList::clear() {
    blocks_.clear();
    names_ = std::make_unique<Names>();
    facts_ = std::make_unique<FactsTable>();
    extras_.clear();
    count_ = 0;
    ordered_ = true;
    lastPath_.clear();
    lastPathKnown_ = false;
}

// Does not check the position. The reference survives later appends, since a growing blocks_ moves
// the pointers to the blocks and not the records.
TreeCopyEntryList::Record& TreeCopyEntryList::record(size_t position) {
    return blocks_[position >> kBlockBits][position & (kBlockSize - 1)];
}

const TreeCopyEntryList::Record& TreeCopyEntryList::record(size_t position) const {
    return blocks_[position >> kBlockBits][position & (kBlockSize - 1)];
}

const TreeCopyEntryList::Extra* TreeCopyEntryList::extra(size_t position) const {
    const uint32_t at = record(position).extra;
    return at == kNoExtra ? nullptr : &extras_[at];
}

// MARK: building

namespace {

// Accepts 0 to 4294967295, so every normal nanosecond count fits; a value such as -1 goes to the
// side table.
bool fitsRecord(const TreeCopyTimestamp& time) {
    return time.nanoseconds >= 0 && time.nanoseconds <= static_cast<int64_t>(UINT32_MAX);
}

}  // namespace

uint32_t TreeCopyEntryList::append(uint32_t parent, std::string_view name, const Entry& e) {
    static_assert(sizeof(Record) <= 96, "a record of a million-entry tree is its largest cost");
    // Positions are 32-bit, and the largest one means "no parent".
    if (count_ >= none - 1) throw TreeCopyError::unsafeLayout("");
    // No file system has names near this long.
    if (name.size() >= (size_t{1} << 24)) throw TreeCopyError::unsafeLayout(std::string(name.substr(0, 1024)));
    const uint32_t facts = facts_->intern({e.identity.device, e.uid, e.gid, e.flags, e.mode});
    // True at counts 0, 4096, 8192 and so on, just when the blocks so far are full.
    if (count_ % kBlockSize == 0) blocks_.push_back(std::make_unique<Record[]>(kBlockSize));
    const auto position = static_cast<uint32_t>(count_);
    Record& r = record(position);
    r = Record{};
    r.parent = parent;
    r.nameAt = names_->add(name);
    r.nameLength = static_cast<uint32_t>(name.size());
    r.kind = static_cast<uint32_t>(e.kind);
    r.inode = e.identity.inode;
    r.facts = facts;
    // The times are kept together: if one does not fit, both go to the side table.
    const bool timesFit = fitsRecord(e.birthTime) && fitsRecord(e.modificationTime);
    if (timesFit) {
        r.birthSeconds = e.birthTime.seconds;
        r.birthNanoseconds = static_cast<uint32_t>(e.birthTime.nanoseconds);
        r.modificationSeconds = e.modificationTime.seconds;
        r.modificationNanoseconds = static_cast<uint32_t>(e.modificationTime.nanoseconds);
    }
    r.size = e.size;
    // A digest of another length than 32 bytes is kept whole in the Extra.
    const bool inlineable = e.digest && e.digest->size() == sizeof r.digest;
    if (inlineable) {
        r.digestForm = inlineDigest;
        std::memcpy(r.digest, e.digest->data(), sizeof r.digest);
    }
    const bool rare = !e.extendedAttributes.empty() || e.resourceFork || e.acl || e.linkTarget || e.hardlinkGroup ||
                      (e.digest && !inlineable) || !timesFit;
    if (rare) {
        Extra x;
        x.extendedAttributes = e.extendedAttributes;
        x.resourceFork = e.resourceFork;
        x.acl = e.acl;
        x.linkTarget = e.linkTarget;
        x.hardlinkGroup = e.hardlinkGroup;
        if (e.digest && !inlineable) {
            x.digest = e.digest;
            r.digestForm = extraDigest;
        }
        if (!timesFit) {
            x.times.emplace(e.birthTime, e.modificationTime);
            r.timesApart = 1;
        }
        // The number must be taken before the push, while the size is still the new element's
        // position.
        r.extra = static_cast<uint32_t>(extras_.size());
        extras_.push_back(std::move(x));
    }
    ++count_;
    return position;
}

// Finds the parent by climbing from the last entry, without a search through the list. With
// "a/b/c.txt" last and "a" asked for, the rest "b/c.txt" has one slash, so it climbs two levels.
// It returns none when the folder is neither the last entry nor above it. That can happen in
// sorted input too: in "a", "a-b", "a/c" the last path "a-b" does not lie below "a".
uint32_t TreeCopyEntryList::parentForPath(std::string_view parentPath) const {
    if (!lastPathKnown_ || count_ == 0) return none;
    const std::string_view last = lastPath_;
    // How many levels the parent lies above the last entry.
    size_t levels = 0;
    if (parentPath == last) {
        levels = 0;
    } else if (parentPath.empty()) {
        if (last.empty()) return none;
        // The root lies one level above a path without a slash, and one more for each slash.
        levels = static_cast<size_t>(std::count(last.begin(), last.end(), '/')) + 1;
    } else if (last.size() > parentPath.size() && last.compare(0, parentPath.size(), parentPath) == 0 &&
               last[parentPath.size()] == '/') {
        // The slash tested above keeps "ab/c" from counting as something below "a".
        const std::string_view rest = last.substr(parentPath.size() + 1);
        levels = static_cast<size_t>(std::count(rest.begin(), rest.end(), '/')) + 1;
    } else {
        return none;
    }
    uint32_t at = static_cast<uint32_t>(count_ - 1);
    for (size_t i = 0; i < levels; ++i) {
        const uint32_t up = record(at).parent;
        // The chain ended early at an entry that was filed without a parent.
        if (up == none) return none;
        at = up;
    }
    // Walking up stays exact only through entries filed under their parent;
    // the one reached must carry the path asked for.
    if (record(at).parent == none && name(at) != parentPath) return none;
    return at;
}

void TreeCopyEntryList::push_back(const Entry& e) {
    // The list stays ordered only while each path sorts strictly after the one before it; a
    // repeated path ends it too. Once false, it is not raised again by adding entries.
    if (lastPathKnown_ && ordered_) ordered_ = standardLess(lastPath_, e.path);
    // An entry came in through appendChild before this one, so there is no path to compare with.
    if (!lastPathKnown_ && count_ > 0) ordered_ = false;
    uint32_t parent = none;
    std::string_view name = e.path;
    if (!e.path.empty()) {
        const size_t slash = e.path.rfind('/');
        const std::string_view parentPath =
            slash == std::string::npos ? std::string_view() : std::string_view(e.path).substr(0, slash);
        parent = parentForPath(parentPath);
        // With a parent, "a/b.txt" is stored as "b.txt". Without one the name stays the whole
        // path, so that path() still gives the right text.
        if (parent != none) name = std::string_view(e.path).substr(slash == std::string::npos ? 0 : slash + 1);
    }
    append(parent, name, e);
    lastPath_ = e.path;
    lastPathKnown_ = true;
}

// Takes the caller's word for the parent and builds no path. The order is therefore unknown from
// the second entry on, until sortByStandardOrder is called. Forgetting the last path also means
// that a push_back right after this finds no parent.
uint32_t TreeCopyEntryList::appendChild(uint32_t parent, std::string_view name, const Entry& e) {
    if (count_ > 0) ordered_ = false;
    lastPathKnown_ = false;
    lastPath_.clear();
    return append(parent, name, e);
}

void TreeCopyEntryList::setHardlinkGroup(size_t position, std::string group) {
    Record& r = record(position);
    if (r.extra == kNoExtra) {
        r.extra = static_cast<uint32_t>(extras_.size());
        extras_.emplace_back();
    }
    extras_[r.extra].hardlinkGroup = std::move(group);
}

// The row may be shared with many other entries, so it is not changed in place: the entry is
// pointed to the row with the new mode.
void TreeCopyEntryList::setMode(size_t position, uint16_t mode) {
    Record& r = record(position);
    // A copy, because intern may grow the table and move its rows.
    FactsTable::Facts facts = (*facts_)[r.facts];
    facts.mode = mode;
    r.facts = facts_->intern(facts);
}

// Makes the digest a recorded one, replacing what was recorded or held before.
void TreeCopyEntryList::setDigest(size_t position, const std::array<uint8_t, 32>& digest) {
    Record& r = record(position);
    r.digestForm = inlineDigest;
    std::memcpy(r.digest, digest.data(), sizeof r.digest);
    // Drops a digest of another length, which would otherwise take up space unread.
    if (r.extra != kNoExtra) extras_[r.extra].digest.reset();
}

// Writes the bytes but leaves digestForm alone, so hasDigest, entry() and comparisons go on as if
// there were none; only heldDigest shows them. An entry with a recorded digest is refused, as its
// bytes could be overwritten. The held bytes move with the record in a sort or copy.
void TreeCopyEntryList::holdDigest(size_t position, const std::array<uint8_t, 32>& digest) {
    Record& r = record(position);
    if (r.digestForm != noDigest) throw TreeCopyError::unsafeLayout(path(position));
    std::memcpy(r.digest, digest.data(), sizeof r.digest);
}

// Returns the record's bytes whatever digestForm says, zeros if none were written. The caller must
// know that a digest was held.
std::array<uint8_t, 32> TreeCopyEntryList::heldDigest(size_t position) const {
    std::array<uint8_t, 32> digest{};
    std::memcpy(digest.data(), record(position).digest, sizeof record(position).digest);
    return digest;
}

bool TreeCopyEntryList::hasDigest(size_t position) const { return record(position).digestForm != noDigest; }

namespace {

// The children of every entry, grouped by parent (parents come first): those
// of entry p are children[first[p]] up to children[first[p + 1]].
struct ChildTable {
    std::vector<uint32_t> first;
    std::vector<uint32_t> children;
};

// A counting sort by parent. It needs at least one entry, and a valid parent for each but the
// first. If entries 1, 2 and 3 have the parents 0, 0 and 1, `first` becomes 0, 2, 3, 3, 3 and
// `children` 1, 2, 3.
ChildTable childTable(const TreeCopyEntryList& list, size_t n) {
    ChildTable table;
    table.first.assign(n + 1, 0);
    for (size_t i = 1; i < n; ++i) ++table.first[list.parent(i) + 1];
    for (size_t i = 0; i < n; ++i) table.first[i + 1] += table.first[i];
    table.children.resize(n - 1);
    // The next free slot of each parent. It is a copy, since `first` must keep the starts for the
    // reader of the table.
    std::vector<uint32_t> fill(table.first.begin(), table.first.end() - 1);
    for (size_t i = 1; i < n; ++i) table.children[fill[list.parent(i)]++] = static_cast<uint32_t>(i);
    return table;
}

// The positions of the entries in standard order of their full paths. That
// order follows from the tree: among the children of one folder, a child's
// own path sorts by its name and everything below it by its name followed by
// "/" (composition never reaches across a "/"), so each folder is sorted once
// and the tree is emitted depth first.
std::vector<uint32_t> standardOrder(const TreeCopyEntryList& list, size_t n, ChildTable table) {
    struct Item {
        uint32_t child;
        bool below;  // stands for the child's subtree
        std::string_view key;
    };
    struct Folder {
        std::vector<Item> items;
        std::vector<std::string> composed;  // keys of the names that are not plain ASCII
        size_t next = 0;
    };
    auto sortedFolder = [&](uint32_t folder) {
        Folder out;
        const uint32_t begin = table.first[folder], end = table.first[folder + 1];
        out.items.reserve((end - begin) * 2);
        // Needed for more than speed: the keys point into these strings, and a reallocation would
        // move short ones and leave the keys dangling.
        out.composed.reserve(end - begin);
        for (uint32_t k = begin; k < end; ++k) {
            const uint32_t child = table.children[k];
            std::string_view key = list.name(child);
            if (!isASCII(key)) {
                out.composed.push_back(utf8_text::composed(std::string(key)));
                key = out.composed.back();
            }
            out.items.push_back({child, false, key});
            // A child with children appears twice, once for itself and once for what lies below
            // it, because a sibling can sort between the two.
            if (table.first[child + 1] > table.first[child]) out.items.push_back({child, true, key});
        }
        // Compares as if a "below" key ended in "/". With the names "a" and "a-b" the order is
        // "a", "a-b", then the contents of "a", since "-" is a smaller byte than "/".
        std::sort(out.items.begin(), out.items.end(), [](const Item& a, const Item& b) {
            const size_t la = a.key.size() + (a.below ? 1 : 0), lb = b.key.size() + (b.below ? 1 : 0);
            for (size_t i = 0; i < la && i < lb; ++i) {
                const auto ca = static_cast<unsigned char>(i < a.key.size() ? a.key[i] : '/');
                const auto cb = static_cast<unsigned char>(i < b.key.size() ? b.key[i] : '/');
                if (ca != cb) return ca < cb;
            }
            // The shorter key goes first, which puts a folder ahead of its own contents.
            return la < lb;
        });
        return out;
    };

    std::vector<uint32_t> order;
    order.reserve(n);
    order.push_back(0);
    std::vector<Folder> stack;
    stack.push_back(sortedFolder(0));
    // An explicit stack holds the folders from the root to the current one, so a deep tree does
    // not use up the call stack.
    while (!stack.empty()) {
        Folder& folder = stack.back();
        if (folder.next == folder.items.size()) {
            stack.pop_back();
            continue;
        }
        // Copied, and `next` advanced, before the push below: that push can move the stack's
        // elements and invalidate `folder`.
        const Item item = folder.items[folder.next++];
        if (item.below) stack.push_back(sortedFolder(item.child));
        else order.push_back(item.child);
    }
    return order;
}

}  // namespace

void TreeCopyEntryList::sortByStandardOrder() {
    const size_t n = count_;
    if (n < 2) {
        ordered_ = true;
        return;
    }
    // Each entry after the first must have a parent that stands before it. This leaves one root
    // and no loops, and it also refuses entries filed without a parent, as none is the largest
    // number. The test comes before any change to the list.
    for (size_t i = 1; i < n; ++i)
        if (record(i).parent >= i) throw TreeCopyError::unsafeLayout(path(i));
    // The table of children goes before the records move: a large list is
    // never held twice.
    std::vector<uint32_t> order = standardOrder(*this, n, childTable(*this, n));

    // The records move into their places along the permutation's cycles.
    std::vector<uint32_t> positionOf(n);
    // `order` gives the old position for each new place; this is the reverse, needed for the
    // parent links.
    for (size_t k = 0; k < n; ++k) positionOf[order[k]] = static_cast<uint32_t>(k);
    // With the order 0, 2, 3, 1, record 1 is set aside, 2 moves to 1, 3 moves to 2, and the one
    // set aside goes to 3. Only one record is held outside the list at a time.
    for (size_t start = 0; start < n; ++start) {
        if (order[start] == start) continue;
        Record held = record(start);
        size_t at = start;
        for (;;) {
            const size_t from = order[at];
            // Marks the place as done, so that the outer loop skips the rest of this cycle.
            order[at] = static_cast<uint32_t>(at);
            if (from == start) {
                record(at) = held;
                break;
            }
            record(at) = record(from);
            at = from;
        }
    }
    // The links still hold old positions, and are translated once all records are in place. Names,
    // facts and extras have not moved.
    for (size_t i = 0; i < n; ++i) {
        Record& r = record(i);
        if (r.parent != none) r.parent = positionOf[r.parent];
    }
    ordered_ = true;
}

// MARK: fields

uint32_t TreeCopyEntryList::parent(size_t position) const { return record(position).parent; }

// The last part of the path, or the whole path for an entry filed without a parent.
std::string_view TreeCopyEntryList::name(size_t position) const {
    const Record& r = record(position);
    return names_->view(r.nameAt, r.nameLength);
}

std::string TreeCopyEntryList::path(size_t position) const {
    // Every entry's path is made whenever it is handed out (a walk's
    // comparison, a manifest's encoding): its parts are held in place up to
    // a depth few trees reach, and the text is allocated once, at its length.
    constexpr size_t kPartsInPlace = 64;
    std::array<std::string_view, kPartsInPlace> held;
    std::vector<std::string_view> deeper;
    size_t count = 0;
    size_t length = 0;
    // Collects the parts from the entry upwards, so they are joined in reverse below. The extra 1
    // for each part leaves room for the slashes.
    for (uint32_t at = static_cast<uint32_t>(position); at != none; at = record(at).parent) {
        const std::string_view part = name(at);
        if (count < kPartsInPlace) held[count] = part;
        else deeper.push_back(part);
        ++count;
        length += part.size() + 1;
    }
    auto part = [&](size_t i) { return i < kPartsInPlace ? held[i] : deeper[i - kPartsInPlace]; };
    // The root's name is empty and adds nothing; an entry filed without a
    // parent carries its whole path as its name.
    std::string out;
    out.reserve(length);
    for (size_t i = count; i-- > 0;) {
        // No slash goes in front while the text is empty, so the root's empty name does not make
        // the path start with one.
        if (!out.empty()) out += '/';
        const std::string_view p = part(i);
        out.append(p.data(), p.size());
    }
    return out;
}

TreeCopyEntryList::Kind TreeCopyEntryList::kind(size_t position) const {
    return static_cast<Kind>(record(position).kind);
}

TreeCopyIdentity TreeCopyEntryList::identity(size_t position) const {
    const Record& r = record(position);
    return {(*facts_)[r.facts].device, r.inode};
}

uint16_t TreeCopyEntryList::mode(size_t position) const { return (*facts_)[record(position).facts].mode; }
uint32_t TreeCopyEntryList::uid(size_t position) const { return (*facts_)[record(position).facts].uid; }
uint32_t TreeCopyEntryList::gid(size_t position) const { return (*facts_)[record(position).facts].gid; }
uint32_t TreeCopyEntryList::flags(size_t position) const { return (*facts_)[record(position).facts].flags; }
int64_t TreeCopyEntryList::size(size_t position) const { return record(position).size; }

// An entry without an Extra gets a reference to one shared empty value, so the result can be bound
// like any other. The four getters below work the same way.
const std::map<std::string, TreeCopyBytes>& TreeCopyEntryList::extendedAttributes(size_t position) const {
    static const std::map<std::string, TreeCopyBytes> empty;
    const Extra* x = extra(position);
    return x ? x->extendedAttributes : empty;
}

const std::optional<TreeCopyResourceFork>& TreeCopyEntryList::resourceFork(size_t position) const {
    static const std::optional<TreeCopyResourceFork> empty;
    const Extra* x = extra(position);
    return x ? x->resourceFork : empty;
}

const std::optional<std::string>& TreeCopyEntryList::hardlinkGroup(size_t position) const {
    static const std::optional<std::string> empty;
    const Extra* x = extra(position);
    return x ? x->hardlinkGroup : empty;
}

const std::optional<std::string>& TreeCopyEntryList::acl(size_t position) const {
    static const std::optional<std::string> empty;
    const Extra* x = extra(position);
    return x ? x->acl : empty;
}

const std::optional<std::string>& TreeCopyEntryList::linkTarget(size_t position) const {
    static const std::optional<std::string> empty;
    const Extra* x = extra(position);
    return x ? x->linkTarget : empty;
}

bool TreeCopyEntryList::hasExtendedAttributeNamed(size_t position, const std::string& attribute) const {
    const Extra* x = extra(position);
    return x && x->extendedAttributes.count(attribute) != 0;
}

// Only a file's size counts, while a resource fork counts for an entry of any kind: 1000 bytes of
// content and a fork of 200 give 1200. The raw attribute is looked at only when there is no fork
// summary, so a fork is not counted twice.
int64_t TreeCopyEntryList::logicalBytes(size_t position) const {
    const Record& r = record(position);
    int64_t bytes = static_cast<Kind>(r.kind) == Kind::file ? r.size : 0;
    const Extra* x = extra(position);
    if (!x) return bytes;
    if (x->resourceFork) return bytes + x->resourceFork->size;
    if (auto raw = x->extendedAttributes.find(kResourceForkAttribute); raw != x->extendedAttributes.end())
        return bytes + static_cast<int64_t>(raw->second.size());
    return bytes;
}

TreeCopyEntryList::Entry TreeCopyEntryList::entry(size_t position) const { return entry(position, path(position)); }

// For callers that have the path already: it is taken as given and spares the walk up the parents.
TreeCopyEntryList::Entry TreeCopyEntryList::entry(size_t position, std::string path) const {
    const Record& r = record(position);
    Entry e;
    e.path = std::move(path);
    const FactsTable::Facts& facts = (*facts_)[r.facts];
    e.kind = static_cast<Kind>(r.kind);
    e.identity = {facts.device, r.inode};
    e.mode = facts.mode;
    e.uid = facts.uid;
    e.gid = facts.gid;
    e.flags = facts.flags;
    e.birthTime = {r.birthSeconds, r.birthNanoseconds};
    e.modificationTime = {r.modificationSeconds, r.modificationNanoseconds};
    e.size = r.size;
    // A digest that is merely held is left out, because its form is still noDigest.
    if (r.digestForm == inlineDigest) e.digest = TreeCopyBytes(r.digest, r.digest + sizeof r.digest);
    if (const Extra* x = extra(position)) {
        e.extendedAttributes = x->extendedAttributes;
        e.resourceFork = x->resourceFork;
        e.acl = x->acl;
        e.linkTarget = x->linkTarget;
        e.hardlinkGroup = x->hardlinkGroup;
        if (r.digestForm == extraDigest) e.digest = x->digest;
        // Replaces the zeros read from the record above with the two times as they were recorded.
        if (r.timesApart) {
            e.birthTime = x->times->first;
            e.modificationTime = x->times->second;
        }
    }
    return e;
}

// Compares the entries by value and in sequence. How they are stored does not matter, such as a
// whole path against a parent link or different row numbers, but the same entries in another order
// are unequal.
bool TreeCopyEntryList::operator==(const TreeCopyEntryList& other) const {
    if (count_ != other.count_) return false;
    for (size_t i = 0; i < count_; ++i)
        if (!(entry(i) == other.entry(i))) return false;
    return true;
}

}  // namespace moorwick

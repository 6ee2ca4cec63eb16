#pragma once
// The entries of a snapshot, held compactly: one fixed-size record per
// object (its parent's position, its own name, identity, ownership, mode,
// flags, times, size and content digest), every name stored once in a shared
// arena, and the rare fields (attributes, resource fork, ACL, link target,
// hard-link group) in a side table. A tree of a million objects then costs
// about 100 bytes an object instead of a full path and a dozen containers.
//
// Entries are handed out as TreeCopyEntry values, built on access; code that
// walks large snapshots reads the fields in place. Records live in blocks
// that never move, so a list grows without ever holding itself twice.
#include "core/treecopy/TreeCopyEntry.hpp"

#include <cstddef>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace moorwick {

class TreeCopyEntryList {
public:
    using Entry = TreeCopyEntry;
    using Kind = TreeCopyEntry::Kind;
    // The parent of the root, and of an entry whose parent is not in the list.
    static constexpr uint32_t none = UINT32_MAX;

    TreeCopyEntryList();
    TreeCopyEntryList(std::initializer_list<Entry> entries);
    explicit TreeCopyEntryList(const std::vector<Entry>& entries);
    TreeCopyEntryList(const TreeCopyEntryList& other);
    TreeCopyEntryList& operator=(const TreeCopyEntryList& other);
    TreeCopyEntryList(TreeCopyEntryList&& other) noexcept;
    TreeCopyEntryList& operator=(TreeCopyEntryList&& other) noexcept;
    ~TreeCopyEntryList();

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Const values: changing a copy handed out would change nothing here.
    const Entry operator[](size_t position) const { return entry(position); }
    const Entry front() const { return entry(0); }
    const Entry back() const { return entry(count_ - 1); }

    // Iteration yields entries by value.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using reference = const Entry;
        using pointer = void;
        Iterator() = default;
        Iterator(const TreeCopyEntryList* list, size_t position) : list_(list), position_(position) {}
        const Entry operator*() const { return list_->entry(position_); }
        Iterator& operator++() {
            ++position_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++position_;
            return before;
        }
        bool operator==(const Iterator& other) const { return position_ == other.position_; }
        size_t position() const { return position_; }

    private:
        const TreeCopyEntryList* list_ = nullptr;
        size_t position_ = 0;
    };
    using const_iterator = Iterator;
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, count_}; }

    // MARK: building

    // Appends an entry by its path: it is filed under the entry of its parent
    // path when that is the last entry or one of its folders (as in a list in
    // path order), otherwise it keeps its whole path as its name.
    void push_back(const Entry& entry);
    // Appends an entry named `name` under the entry at `parent` (`none` for
    // the root); the entry's own path is not read. Returns its position.
    uint32_t appendChild(uint32_t parent, std::string_view name, const Entry& entry);
    void setHardlinkGroup(size_t position, std::string group);
    // The mode the entry's object was given after it was recorded.
    void setMode(size_t position, uint16_t mode);
    // The SHA-256 of the entry's content, taken after the entry was made
    // (by a copy that hashed what it read).
    void setDigest(size_t position, const std::array<uint8_t, 32>& digest);
    // A digest taken of the content of an entry that has none, while other
    // threads read the list (a copy hashing the bytes it copies): it is kept
    // in the entry's own record but is not the entry's digest, so that
    // readers see none, until setDigest makes it so. Each entry is held by
    // one thread at a time, and read back once that thread is done.
    void holdDigest(size_t position, const std::array<uint8_t, 32>& digest);
    std::array<uint8_t, 32> heldDigest(size_t position) const;
    // Puts a list built by appendChild (parents before children, the root
    // first) into ascending standard order of paths, in place.
    void sortByStandardOrder();
    void clear();

    // MARK: fields in place

    uint32_t parent(size_t position) const;
    // The name under the parent; for an entry without a parent in the list,
    // its whole path ("" for the root).
    std::string_view name(size_t position) const;
    std::string path(size_t position) const;
    Kind kind(size_t position) const;
    TreeCopyIdentity identity(size_t position) const;
    uint16_t mode(size_t position) const;
    uint32_t uid(size_t position) const;
    uint32_t gid(size_t position) const;
    uint32_t flags(size_t position) const;
    int64_t size(size_t position) const;
    const std::map<std::string, TreeCopyBytes>& extendedAttributes(size_t position) const;
    const std::optional<TreeCopyResourceFork>& resourceFork(size_t position) const;
    const std::optional<std::string>& hardlinkGroup(size_t position) const;
    const std::optional<std::string>& acl(size_t position) const;
    const std::optional<std::string>& linkTarget(size_t position) const;
    bool hasDigest(size_t position) const;
    bool hasExtendedAttributeNamed(size_t position, const std::string& attribute) const;
    int64_t logicalBytes(size_t position) const;
    Entry entry(size_t position) const;
    // The same, when the caller knows the entry's path already.
    Entry entry(size_t position, std::string path) const;

    // Whether the paths are unique and in ascending standard order, as in a
    // scanned snapshot (a list put together by hand or decoded may not be).
    bool isOrdered() const { return ordered_; }

    bool operator==(const TreeCopyEntryList& other) const;

private:
    struct Record;
    struct Extra;
    class Names;
    class FactsTable;

    Record& record(size_t position);
    const Record& record(size_t position) const;
    const Extra* extra(size_t position) const;
    uint32_t append(uint32_t parent, std::string_view name, const Entry& entry);
    uint32_t parentForPath(std::string_view parentPath) const;
    void copyFrom(const TreeCopyEntryList& other);

    std::vector<std::unique_ptr<Record[]>> blocks_;
    std::unique_ptr<Names> names_;
    std::unique_ptr<FactsTable> facts_;
    std::vector<Extra> extras_;
    size_t count_ = 0;
    bool ordered_ = true;
    // The path of the last entry appended by path, which finds the parent of
    // the next one.
    std::string lastPath_;
    bool lastPathKnown_ = false;
};

}  // namespace moorwick

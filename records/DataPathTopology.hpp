#pragma once
// How two paths relate (same, one inside the other, side by side, apart), and
// the paths the journal's records reserve. Every rule of the journal that
// speaks of "the same path" and every overlap check goes through here. A path
// is compared in two spellings: as written (standardized) and with the
// symbolic links of its existing part resolved, so that /var/x and
// /private/var/x, or a folder reached through a linked parent, are one path
// even before their last components exist.
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class DataPathTopology {
public:
    enum class Origin { mount, link, transfer, retained, mountedPath };
    enum class Relationship { same, ancestor, descendant, sibling, disjoint };

    struct Entry {
        std::string path;
        Origin origin = Origin::transfer;
        std::optional<std::string> operationID;
        std::optional<std::string> volumeUUID;
        bool operator==(const Entry&) const = default;
    };

    struct Conflict {
        Entry entry;
        Relationship relationship = Relationship::disjoint;
        bool operator==(const Conflict&) const = default;
    };

    // Entries of this operation at this root are not counted while the
    // operation is being recovered.
    struct RecoveryExemption {
        std::string operationID;
        std::string expectedSourceRoot;
    };

    DataPathTopology() = default;
    explicit DataPathTopology(std::vector<Entry> entries) : entries_(std::move(entries)) {}
    const std::vector<Entry>& entries() const { return entries_; }

    // How `first` relates to `second`. Consults the file system on every call.
    static Relationship relationship(const std::string& first, const std::string& second);
    static bool overlaps(Relationship r) {
        return r == Relationship::same || r == Relationship::ancestor || r == Relationship::descendant;
    }
    // relationship(...) == same
    static bool isSamePath(const std::string& first, const std::string& second);

    // The reserved entries `path` collides with, in entry order.
    std::vector<Conflict> conflicts(const std::string& path, const std::vector<RecoveryExemption>& exemptions) const;
    // A copy of the entries in their fixed order (path, origin, volume, operation).
    std::vector<Entry> sortedEntries() const;

    // The two spellings of a path as lists of components ("/" first for an
    // absolute path): as written, and with existing links resolved.
    static std::vector<std::vector<std::string>> aliases(const std::string& path);

    static const char* rawValue(Origin origin);
    static const char* rawValue(Relationship relationship);

private:
    std::vector<Entry> entries_;
};

// Lexical path forms the journal's rules share.
namespace journal_path {
// The path of the file URL made from `path` after standardization: made
// absolute against the working folder, "." and ".." and repeated or trailing
// separators removed.
std::string standardized(const std::string& path);
// That standardized URL with its last component removed.
std::string parentOfStandardized(const std::string& path);
// The last component of the standardized path.
std::string lastComponentOfStandardized(const std::string& path);
// Begins with "/", has no NUL character, and is not the root once standardized.
bool isValid(const std::string& path);
}  // namespace journal_path

}  // namespace moorwick

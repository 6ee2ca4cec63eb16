/*
 * Records rules against deletion as lines of text in an extended attribute of the object. Both
 * public calls load the lines through readEntries; the query accepts a delete denial for anyone,
 * while the setter adds or removes just the entry for everyone and writes the others back.
 */
#include "platform/metadata/DeleteDenial.hpp"

#include "platform/metadata/ExtendedAttributes.hpp"

#include <cerrno>
#include <sstream>
#include <vector>

namespace moorwick::delete_denial {
namespace {

constexpr const char* kAttribute = "moorwick.acl.deny";
constexpr const char* kEveryoneDeniesDelete = "group:everyone deny delete";
// An entry list is a few short lines; anything longer is not one.
constexpr size_t kLimit = 4096;

// The lines of the attribute; empty when there is none. -1 when it cannot be read.
int readEntries(const std::string& path, std::vector<std::string>& entries) {
    entries.clear();
    std::string buffer(kLimit, '\0');
    const ssize_t size = xattr::get(path, kAttribute, buffer.data(), buffer.size());
    // A missing attribute is an empty list. A value longer than the buffer fails with ERANGE and
    // so returns -1.
    if (size < 0) return errno == xattr::kNoAttribute ? 0 : -1;
    buffer.resize(static_cast<size_t>(size));
    std::istringstream lines(buffer);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) entries.push_back(line);
    return 0;
}

// "<who> deny <right>,<right>..." with "delete" among the rights.
bool isDenyDelete(const std::string& entry) {
    std::istringstream words(entry);
    std::string who, kind, rights;
    // The rights are the third word and are compared whole: "user:501 deny write,delete" matches,
    // "user:501 deny delete_child" does not.
    if (!(words >> who >> kind >> rights) || kind != "deny") return false;
    std::istringstream list(rights);
    for (std::string right; std::getline(list, right, ',');)
        if (right == "delete") return true;
    return false;
}

}  // namespace

bool deniesDelete(const std::string& path) {
    std::vector<std::string> entries;
    // A list that cannot be read counts as no denial.
    if (readEntries(path, entries) != 0) return false;
    for (const auto& entry : entries)
        if (isDenyDelete(entry)) return true;
    return false;
}

// Clearing may leave deniesDelete true, when another entry, such as one for a single user, still
// denies it.
int setDeniesDelete(const std::string& path, bool deny) {
    std::vector<std::string> entries;
    if (readEntries(path, entries) != 0) return -1;
    std::string text;
    bool present = false;
    for (const auto& entry : entries) {
        // Only the exact line is recognised; clearing drops every copy of it, and setting adds
        // none when one is present.
        if (entry == kEveryoneDeniesDelete) {
            present = true;
            if (!deny) continue;
        }
        text += entry + "\n";
    }
    if (deny && !present) text += std::string(kEveryoneDeniesDelete) + "\n";
    // With no entries left the attribute itself goes, and one that was never there counts as
    // success.
    if (text.empty()) {
        if (xattr::remove(path, kAttribute) == 0 || errno == xattr::kNoAttribute) return 0;
        return -1;
    }
    return xattr::set(path, kAttribute, text.data(), text.size());
}

}  // namespace moorwick::delete_denial

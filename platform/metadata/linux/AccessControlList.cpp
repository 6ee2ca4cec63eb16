/*
 * Turns POSIX ACLs into one text with an access part and a default part, and back. Reading gets
 * both ACLs from libacl and joins them in assemble, which gives no text when nothing goes beyond
 * the mode bits. Writing splits the text and applies the access part before the default one.
 * Folders can be reached by descriptor through a /proc path, because libacl's descriptor calls
 * cover just the access ACL. The calls return -1 with errno on failure.
 */
#include "platform/metadata/AccessControlList.hpp"

#include "platform/metadata/linux/AclHandle.hpp"

#include <acl/libacl.h>
#include <cerrno>
#include <sys/acl.h>
#include <sys/stat.h>

#include <string>

namespace moorwick::acl {
namespace {

using acl_support::Acl;
using acl_support::kAccessTag;
using acl_support::kDefaultTag;
using acl_support::split;

// A folder without a default ACL yields an empty ACL rather than null, so the presence of an entry
// decides, not the pointer.
bool hasEntries(acl_t a) {
    acl_entry_t entry;
    return acl_get_entry(a, ACL_FIRST_ENTRY, &entry) == 1;
}

std::string toText(acl_t a) {
    // Numeric ids keep the text independent of the user and group names known to the system. The
    // string belongs to libacl, hence the copy before acl_free.
    char* text = acl_to_any_text(a, nullptr, '\n', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
    if (!text) return {};
    std::string out = text;
    acl_free(text);
    return out;
}

// The extended part of an access ACL as text, or empty when it only mirrors the mode.
int accessText(acl_t a, std::string& out) {
    int equivalent = acl_equiv_mode(a, nullptr);
    if (equivalent < 0) return -1;
    out = equivalent == 0 ? std::string() : toText(a);
    return 0;
}

// A failed lstat also answers false and leaves isDirectory untouched; the ACL or stat call that
// the callers make next on the same path then reports the error.
bool isSymlink(const std::string& path, bool& isDirectory) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    isDirectory = S_ISDIR(st.st_mode);
    return S_ISLNK(st.st_mode);
}

// Works on `path` when it is given, on `fd` otherwise. Empty text means no extended entries: an
// ACL built from the current mode replaces whatever is there, which drops named users, named
// groups and the mask.
int setAccess(const std::string* path, int fd, const std::string& text) {
    Acl a;
    if (text.empty()) {
        struct stat st {};
        if ((path ? ::stat(path->c_str(), &st) : ::fstat(fd, &st)) != 0) return -1;
        a.value = acl_from_mode(st.st_mode);
    } else {
        a.value = acl_from_text(text.c_str());
    }
    if (!a.value) {
        if (errno == 0) errno = EINVAL;
        return -1;
    }
    return path ? acl_set_file(path->c_str(), ACL_TYPE_ACCESS, a.value) : acl_set_fd(fd, a.value);
}

// The program's text of an object's extended ACL from its access ACL and,
// for a folder, its default ACL (null for other objects).
int assemble(acl_t access, acl_t def, std::optional<std::string>& text) {
    std::string accessPart;
    if (accessText(access, accessPart) != 0) return -1;
    std::string defaultPart;
    if (def && hasEntries(def)) defaultPart = toText(def);
    // Leaves `text` as it came, so each caller resets it first. With a default ACL alone the
    // result still starts with the access tag and an empty access part, which setAccess later
    // takes as "from the mode".
    if (accessPart.empty() && defaultPart.empty()) return 0;
    std::string out = kAccessTag + accessPart;
    if (!defaultPart.empty()) out += kDefaultTag + defaultPart;
    text = out;
    return 0;
}

}  // namespace

int read(const std::string& path, std::optional<std::string>& text) {
    text.reset();
    bool isDirectory = false;
    // The path calls of libacl follow links, so without this check the target's ACL would be
    // reported as the link's.
    if (isSymlink(path, isDirectory)) return 0;
    Acl access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
    if (!access.value) return -1;
    Acl def;
    if (isDirectory) {
        def.value = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
        if (!def.value) return -1;
    }
    return assemble(access.value, def.value, text);
}

int write(const std::string& path, const std::optional<std::string>& text) {
    bool isDirectory = false;
    if (isSymlink(path, isDirectory)) {
        errno = ENOTSUP;
        return -1;
    }
    std::string access, def;
    // No text leaves both parts empty: the access ACL goes back to the mode and a folder loses its
    // default ACL.
    if (text) split(*text, access, def);
    if (setAccess(&path, -1, access) != 0) return -1;
    // Only folders hold a default ACL; for other objects a default part in the text is ignored.
    if (!isDirectory) return 0;
    if (def.empty()) return acl_delete_def_file(path.c_str());
    Acl d;
    d.value = acl_from_text(def.c_str());
    if (!d.value) {
        if (errno == 0) errno = EINVAL;
        return -1;
    }
    return acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, d.value);
}

// Reads the access ACL alone; readDescriptor also covers a folder's default ACL.
int fread(int fd, std::optional<std::string>& text) {
    text.reset();
    Acl access;
    access.value = acl_get_fd(fd);
    if (!access.value) return -1;
    std::string accessPart;
    if (accessText(access.value, accessPart) != 0) return -1;
    if (!accessPart.empty()) text = kAccessTag + accessPart;
    return 0;
}

int readDescriptor(int fd, std::optional<std::string>& text) {
    text.reset();
    struct stat st {};
    // The type comes from fstat because lstat on the /proc path would see a link, whatever object
    // is open.
    if (::fstat(fd, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) return 0;
    // The descriptor's own entry in /proc names the open object itself, so
    // the default ACL is read from what is open, whatever its path now is.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    Acl access(S_ISDIR(st.st_mode) ? acl_get_file(self.c_str(), ACL_TYPE_ACCESS) : acl_get_fd(fd));
    if (!access.value) return -1;
    Acl def;
    if (S_ISDIR(st.st_mode)) {
        def.value = acl_get_file(self.c_str(), ACL_TYPE_DEFAULT);
        if (!def.value) return -1;
    }
    return assemble(access.value, def.value, text);
}

// The trailing "/." makes the path end at the folder itself, never at the
// /proc link, and only the path form reaches a folder's default ACL.
std::string folderPath(int fd) { return "/proc/self/fd/" + std::to_string(fd) + "/."; }

int readFolder(int fd, std::optional<std::string>& text) { return read(folderPath(fd), text); }

int writeFolder(int fd, const std::optional<std::string>& text) { return write(folderPath(fd), text); }

int fwrite(int fd, const std::optional<std::string>& text) {
    std::string access, def;
    if (text) split(*text, access, def);
    return setAccess(nullptr, fd, access);
}

// Works out, without touching the disk, the ACL a new object created with `mode` gets from its
// folder's text. Without a default part nothing is inherited and `text` stays empty.
int inherited(const std::optional<std::string>& folderText, unsigned mode, bool isDirectory,
              std::optional<std::string>& text) {
    text.reset();
    std::string access, def;
    if (folderText) split(*folderText, access, def);
    if (def.empty()) return 0;
    Acl made(acl_from_text(def.c_str()));
    if (!made.value) {
        if (errno == 0) errno = EINVAL;
        return -1;
    }
    // What the kernel does at creation: the owner, the group class (the mask,
    // or the owning group without one) and others keep only what the mode grants.
    bool hasMask = false;
    acl_entry_t entry;
    // A pass of its own, since the owning group's limit depends on a mask that may come later in
    // the list.
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(made.value, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) hasMask = true;
    }
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(made.value, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0) return -1;
        // Entries for named users and groups keep 7, as the mask already bounds them. With mode
        // 0640 and a mask present, the owner is limited to 6, the mask to 4 and others to 0, while
        // the owning group entry stays as it is.
        unsigned allowed = 7;
        if (tag == ACL_USER_OBJ) allowed = (mode >> 6) & 7;
        else if (tag == ACL_MASK || (tag == ACL_GROUP_OBJ && !hasMask)) allowed = (mode >> 3) & 7;
        else if (tag == ACL_OTHER) allowed = mode & 7;
        if (allowed == 7) continue;
        acl_permset_t permissions;
        if (acl_get_permset(entry, &permissions) != 0) return -1;
        // Bits are only taken away: a limit of 5 removes write and grants nothing the entry
        // lacked.
        if (!(allowed & 4)) acl_delete_perm(permissions, ACL_READ);
        if (!(allowed & 2)) acl_delete_perm(permissions, ACL_WRITE);
        if (!(allowed & 1)) acl_delete_perm(permissions, ACL_EXECUTE);
        if (acl_set_permset(entry, permissions) != 0) return -1;
    }
    Acl defaults;
    // A new subfolder also passes the default ACL on, unreduced by the mode.
    if (isDirectory) {
        defaults.value = acl_from_text(def.c_str());
        if (!defaults.value) return -1;
    }
    return assemble(made.value, defaults.value, text);
}

}  // namespace moorwick::acl

// Gives a created object the recorded metadata of its snapshot entry, in a
// fixed order: attributes before the mode (a read-only folder must still take
// them), times after the attributes (writing them touches the object), flags
// and the ACL last. Also the ownership guards of every writing step.
#include "core/jobs/MigrationExecution.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/TreeCopyContext.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/metadata/DescriptorMetadata.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/metadata/ResourceForkAccess.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

namespace dm = descriptor_metadata;


std::string octal(unsigned value) {
    char text[24];
    std::snprintf(text, sizeof text, "%o", value);
    return text;
}

// The ACL step: a volume without ACLs is tolerated only for application
// bundles, and when setting, only for an entry that has none.
void setAcl(int fd, const std::optional<std::string>& text, bool tolerateUnsupported, const std::string& path) {
    if (dm::writeAcl(fd, text) == 0) return;
    if (tolerateUnsupported && (errno == EOPNOTSUPP || errno == ENOTSUP)) return;
    throw TreeCopyBasics::posix(path);
}

// The attribute steps: every attribute the entry does not record is removed
// (system-managed ones and the recorded fork excepted), then the recorded
// ones are written. `listing`: the object's names when they could be listed;
// else `listingError` says why not.
void replaceAttributes(const TreeCopySnapshot::Entry& entry, int fd, const std::optional<xattr::Listing>& listing,
                       int listingError) {
    const std::string& path = entry.path;
    // A volume that keeps no attributes at all (exFAT here) lists none;
    // writing a recorded one still fails below. Any other failure of the
    // listing is asked again, to report it as the attribute step's own.
    std::vector<std::string> names;
    if (listing) names = TreeScanner::attributeNamesOf(listing->names, fd, path);
    else if (listingError != ENOTSUP && listingError != EOPNOTSUPP) names = TreeScanner::extendedAttributeNames(fd, path);
    auto fork = TreeCopyBasics::recordedResourceFork(entry);
    const std::string forkName = ResourceForkAccess::attributeName;
    for (const auto& name : names) {
        if (TreeCopyBasics::systemManagedAttributes().count(name)) continue;
        if (entry.extendedAttributes.count(name)) continue;
        if (name == forkName && fork) continue;
        if (xattr::fremove(fd, name) != 0)
            throw TreeCopyBasics::metadataPOSIXError(fd, path,
                                                     TreeCopyBasics::MetadataOperation::removeExtendedAttribute(name));
    }
    if (fork && std::find(names.begin(), names.end(), forkName) == names.end())
        throw TreeCopyError::verificationFailed(path);
    for (const auto& [name, value] : TreeCopyBasics::portableAttributes(entry.extendedAttributes))
        if (xattr::fset(fd, name, value.data(), value.size()) != 0)
            throw TreeCopyBasics::metadataPOSIXError(fd, path,
                                                     TreeCopyBasics::MetadataOperation::writeExtendedAttribute(name));
}

}  // namespace

void TreeCopySession::applyMetadata(const TreeCopySnapshot::Entry& entry, int fd, MetadataOwnership ownership,
                                    TreeCopyProfile profile, const KnownNodeFacts* known) {
    const std::string& path = entry.path;
    const bool bundle = profile == TreeCopyProfile::appBundle;
    const bool link = known && known->isSymbolicLink ? *known->isSymbolicLink : dm::isSymbolicLink(fd);

    // One listing of the object serves the ACL step and the attribute steps:
    // neither the ACL removal nor the owner change alters the attribute names.
    std::optional<xattr::Listing> listing;
    int listingError = 0;
    if (!link && known && known->listing) {
        listing = *known->listing;
    } else if (!link) {
        xattr::Listing listed;
        if (xattr::flistWithAcl(fd, listed) == 0) listing = std::move(listed);
        else listingError = errno;
    }

    // 1. Start from no ACL, so that no inherited or stale entry stays behind.
    // A listing that shows none leaves nothing to remove.
    if (!listing || listing->hasAcl) setAcl(fd, std::nullopt, bundle, path);

    // A node made just now is looked at once, after its ACL is gone: its
    // owner, mode and access time as they stand, which only the steps below
    // change.
    struct stat made {};
    const bool madeKnown = known && known->madeNow && ::fstat(fd, &made) == 0;

    // 2. Owner before the mode: changing it clears the set-id bits. A node
    // made just now mostly has the recorded owner already (made by that
    // owner): giving it the same owner again still writes the inode through
    // the file system's journal, where reading its status does not.
    bool ownerGiven = false;
    if (ownership == MetadataOwnership::apply) {
        const bool owned = madeKnown && made.st_uid == entry.uid && made.st_gid == entry.gid;
        if (!owned) {
            if (dm::setOwner(fd, entry.uid, entry.gid) != 0) throw posix(path);
            ownerGiven = true;
        }
    }

    // 3-7. Attributes. Linux keeps no user attributes on a symbolic link.
    if (link) {
        if (!portableAttributes(entry.extendedAttributes).empty() || recordedResourceFork(entry)) {
            errno = ENOTSUP;
            throw posix(path);
        }
    } else {
        replaceAttributes(entry, fd, listing, listingError);
    }

    // 8. The mode of a link is fixed on Linux. A node made just now with
    // the recorded mode, as its status showed it, keeps it: the attributes
    // leave a mode alone, and an owner given since would have cleared its
    // set-id bits.
    const bool modeInPlace = madeKnown && !ownerGiven && (made.st_mode & 07777) == (entry.mode & 07777);
    if (!link && !modeInPlace && files::fchmod(fd, entry.mode) != 0) throw posix(path);

    // 9. The modification time after every write above; the birth time
    // cannot be set here. Nothing above reads the node, so the access time
    // its status showed is still the one it has.
    const timespec modification{static_cast<time_t>(entry.modificationTime.seconds),
                                static_cast<long>(entry.modificationTime.nanoseconds)};
    const int timed = madeKnown ? dm::setModificationTime(fd, modification, made.st_atim)
                                : dm::setModificationTime(fd, modification);
    if (timed != 0) throw posix(path);

    // 10. Flags.
    if (dm::setRecordedFlags(fd, entry.flags) != 0) throw posix(path);

    // 11. The recorded ACL. Without one, step 1 already left none, and
    // nothing since adds one.
    if (entry.acl) setAcl(fd, entry.acl, false, path);
}

void TreeCopySession::applyRootMetadata(const std::string& url, const TreeCopySnapshot& snapshot,
                                        OwnershipRole ownershipRole, TreeCopyProfile profile) {
    MigrationExecution::checkpoint();
    std::optional<TreeCopySnapshot::Entry> root;
    for (size_t i = 0; i < snapshot.entries.size() && !root; ++i)
        if (snapshot.entries.parent(i) == TreeCopyEntryList::none && snapshot.entries.name(i).empty())
            root = snapshot.entries.entry(i, "");
    if (!root) throw TreeCopyError::verificationFailed("");
    const TreeCopySnapshot::Entry expected =
        ownershipRole == OwnershipRole::destination ? snapshot.destinationEntry(*root) : *root;
    const bool permitted = permitsProjectedOwnership(snapshot, ownershipRole);

    const std::string target = canonicalLocation(url);
    const auto slash = target.find_last_of('/');
    const std::string parentPath = slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = target.substr(slash + 1);
    UniqueFd parent(files::open(parentPath.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) throw posix(parentPath);
    // The node is opened by its name in the folder: a failure names the whole path.
    Descriptor node = [&] {
        try {
            return openNode(parent.fd, name, std::nullopt);
        } catch (...) {
            rethrowWithCopyContext(localizedFormat("读取目录：%@", {target}));
        }
    }();
    struct stat st {};
    if (files::fstat(node.value(), &st) != 0) throw posix(target);
    const bool typeMatches = (expected.kind == TreeCopySnapshot::Entry::Kind::directory && S_ISDIR(st.st_mode)) ||
                             (expected.kind == TreeCopySnapshot::Entry::Kind::file && S_ISREG(st.st_mode));
    if (!typeMatches)
        throw TreeCopyError::unsupportedNode(
            target, localizedFormat("恢复目录属性失败：实际文件类型与记录不符，mode=%@。", {octal(st.st_mode)}));
    requireOwnership(node.value(), target, permitted);

    // Writing attributes into a folder the record makes read-only needs the
    // owner's write bit for a moment; the previous bits come back on failure.
    const mode_t previous = st.st_mode & 07777;
    if (files::fchmod(node.value(), previous | 0700) != 0) throw posix(target);
    try {
        // The recorded root has no path of its own: its failures name the folder.
        TreeCopySnapshot::Entry located = expected;
        located.path = target;
        applyMetadata(located, node.value(), permitted ? MetadataOwnership::skip : MetadataOwnership::apply,
                      TreeCopyProfile::strictData);
        auto captured = captureStableNode(node.value(), parent.fd, name, "", expected.hardlinkGroup, profile, nullptr);
        compareEntry(captured.entry, expected, false, !permitted, profile);
    } catch (...) {
        (void)files::fchmod(node.value(), previous);
        throw;
    }
}

}  // namespace moorwick

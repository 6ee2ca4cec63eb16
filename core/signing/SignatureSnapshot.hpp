#pragma once
// The whole-bundle file operations behind ad-hoc re-signing, signature
// backups and the recovery of updated applications: copying a bundle's
// contents into an empty folder, removing a tree only while every node is
// still the object that was listed, moving a tree to the Trash, swapping two
// paths atomically, fingerprinting a tree or one node, refusing bundles whose
// links lead out of them, and small listing queries. Every walk stays on the
// device of its root, lists the root first, visits nodes in one fixed order
// and stops at the first node that does not fit.
#include "core/signing/SignatureCompatibilityCopy.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/metadata/ResourceForkAccess.hpp"
#include "platform/portable/Sha256.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace moorwick {

class SignatureSnapshot {
public:
    // A node's status as `lstat` reads it (a link described as itself), with
    // its birth time, which Linux reports only through statx (zero when the
    // file system keeps none).
    struct Info {
        struct stat st {};
        timespec birthTime{};
    };
    struct Entry {
        std::string url;
        Info info;
        // The same reading in full, with the node's flags as its file system
        // reports them beside the status.
        NodeStatus status{};
    };
    using DataCopied = SignatureCompatibilityCopy::DataCopied;

    static constexpr int64_t blockSize = 1048576;
    // A fork larger than this is "large" (exactly 1 MiB is not).
    static constexpr int64_t largeResourceForkThreshold = 1048576;

    // Copies every child of the folder `source` and the folder's own metadata
    // into the existing empty folder `destination`.
    static void copyContents(const std::string& source, const std::string& destination, bool allowCloning,
                             const DataCopied& onDataCopied = {},
                             ResourceForkAccess& forks = ResourceForkAccess::system());

    // Identity-guarded removal of a tree or a single node; nothing to do when
    // nothing is at the path.
    static void remove(const std::string& url);
    // Moves a folder or file to the user's Trash.
    static void trash(const std::string& url);
    // Swaps the two paths in one step.
    static void exchange(const std::string& first, const std::string& second);

    // 64 lowercase hexadecimal digits of the SHA-256 of the tree.
    static std::string fingerprint(const std::string& url, ResourceForkAccess& forks = ResourceForkAccess::system());
    // The fingerprint of one node; a folder is fingerprinted as a whole tree.
    static std::string singleNodeFingerprint(const std::string& url, const Info& info,
                                             ResourceForkAccess& forks = ResourceForkAccess::system());
    // Feeds one node into a fingerprint. `rootPathLength` is the length of the
    // root's path, which is cut from the front of the node's path.
    static void updateFingerprintHash(Sha256& hash, size_t rootPathLength, const std::string& url, const Info& info,
                                      ResourceForkAccess& forks = ResourceForkAccess::system());

    static std::vector<Entry> itemsWithInfo(const std::string& root);
    static std::vector<std::string> items(const std::string& root);
    static Info info(const std::string& url);
    static bool entryExists(const std::string& url);
    // Refuses a folder that is a mount point.
    static void requireOrdinaryRoot(const std::string& url, const Info& info);

    // Refuses a bundle with a symbolic link that leads out of it, by its text
    // or through a folder link on the way.
    static void validateLinksForSigning(const std::string& bundle);
};

}  // namespace moorwick

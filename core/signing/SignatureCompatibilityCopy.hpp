#pragma once
// The exact, descriptor-relative copy of an application bundle tree (or of
// one node) used by the bundle-tree operations of code signing. It copies
// every node's type, data (cloned when allowed and possible, otherwise with
// holes kept), link text, extended attributes including the resource fork,
// owner, permission bits, ACL, times and flags, and stops the moment anything
// it recorded changes: either root, the node being copied, or the name under
// which a node was found. A failed copy leaves what it created for the caller.
#include "platform/metadata/ResourceForkAccess.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace moorwick {

class SignatureCompatibilityCopy {
public:
    // Progress: the source path of the node and the offset reached in its
    // data, or its data size plus the offset reached in its resource fork.
    using DataCopied = std::function<void(const std::string& sourcePath, int64_t bytes)>;
    // Creates `name` in the directory `targetDirectory` as a clone of the open
    // file `source`; 0 on success, -1 with errno when it cannot.
    using CloneFile = std::function<int(int source, int targetDirectory, const std::string& name, uint32_t flags)>;
    static constexpr uint32_t cloneNoFollow = 0x0001;
    static constexpr uint32_t cloneAcl = 0x0004;

    // The system's clone: the file's data shared with the source. A clone on
    // Linux carries no attributes, so the copy applies them as for a copied file.
    static int systemCloneFile(int source, int targetDirectory, const std::string& name, uint32_t flags);

    // Copies the node or tree at `source` to `target`, or, with
    // `intoExistingRoot`, the contents and metadata of the folder `source`
    // into the existing empty folder `target`. Source and target must not
    // overlap. A tree deeper than folder_depth::deepestFolderLevel folders is
    // refused as an unsafe layout before anything is written. Throws
    // TreeCopyError, CodeSigningQueries::SigningError, POSIX errors and
    // CancellationError.
    static void copy(const std::string& source, const std::string& target, bool intoExistingRoot, bool allowCloning,
                     const DataCopied& onDataCopied = {}, const CloneFile& cloneFile = systemCloneFile,
                     ResourceForkAccess& forks = ResourceForkAccess::system());
};

}  // namespace moorwick

#pragma once
// Removing a tree only as far as every object still matches its recording,
// object by object through directory descriptors, so that nothing changed,
// added or swapped in since is ever deleted, and each file only while the
// system says nobody can still write it (TreeCopyError::heldForWriting,
// writersUnknown: the file is kept and the removal stops); an interrupted
// removal resumes with the same identifier.
#include "core/treecopy/TreeCopyBasics.hpp"
#include "records/DataPathIdentity.hpp"

#include <functional>

namespace moorwick {

class VerifiedRemoval : public TreeCopyBasics {
public:
    // MARK: verified removal

    static constexpr const char* removalNamePrefix = ".moorwick-deleting-";
    // Where the tree at `at` currently is: its own place, the retained
    // removal location of `removalID`, or nowhere.
    static std::optional<std::string> retainedRemovalPath(const std::string& at, const std::string& removalID);
    // The root of a copy that was stopped after its folder was made and
    // before its identity reached the journal: nothing proves the folder is
    // the copy's, so it goes only while it is an empty folder at `root`, on
    // the mount of its parent, and the parent is still the recorded one.
    // Anything in it is refused and kept.
    static void removeUnclaimedRoot(const std::string& root, const DataPathIdentity& parentIdentity);
    // The copy a finished move put in place at `live` is read no more while
    // the tree it came from goes at `retained`: the digests kept of the live
    // copy's device are forgotten, so that the removal's scan of the retained
    // copy is not made beside them. Nothing is forgotten when both
    // lie on one device (the retained copy's digests spare its reading) or
    // either cannot be looked at. Forgetting only costs a later reading.
    static void forgetLiveCopyDigests(const std::string& live, const std::string& retained);
    static void removeVerifiedCopy(const std::string& at, const TreeCopySnapshot& against, OwnershipRole ownershipRole,
                                   bool allowPartialRemoval, const std::optional<std::string>& expectedVolumeUUID,
                                   const std::optional<std::string>& removalID, bool requireSourceIdentity,
                                   TreeCopyProfile profile, const std::function<void()>& prepareForRemoval = {},
                                   const std::function<void()>& willRemove = {});
    static void compareRemovalRemainder(const TreeCopySnapshot& remainder, const TreeCopySnapshot& recorded,
                                        const std::string& root, const std::optional<std::string>& expectedVolumeUUID,
                                        const std::string& removalID, TreeCopyProfile profile);
    static void removeNode(int fd, int parent, const std::string& name, const std::string& path,
                           const TreeCopySnapshot& snapshot, const SnapshotIndex& index, bool ownershipIsIgnored,
                           const std::optional<std::string>& removalID, TreeCopyProfile profile);
    // The checks and removals after the scan of `location`.
    static void removeScanned(const std::string& location, const TreeCopySnapshot& scan,
                              const TreeCopySnapshot& against, OwnershipRole ownershipRole, bool allowPartialRemoval,
                              const std::optional<std::string>& expectedVolumeUUID,
                              const std::optional<std::string>& removalID, bool requireSourceIdentity,
                              TreeCopyProfile profile, const std::function<void()>& prepareForRemoval,
                              const std::function<void()>& willRemove);
    // The folder that held a tree whose removal has finished must be there,
    // on the expected volume when one is given.
    static void requireRemovalParent(const std::string& location, const std::optional<std::string>& expectedVolumeUUID);
    // After a resumed removal stopped: files still under the temporary name
    // get their recorded names back and folders an earlier attempt opened up
    // their recorded modes, each only while it is still the scanned object.
    static void putBackInterruptedRemoval(const std::string& location, const TreeCopySnapshot& scan,
                                          const TreeCopySnapshot& recorded, const std::string& removalID);
};

}  // namespace moorwick

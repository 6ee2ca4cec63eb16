#pragma once
// The folders of a Mac that a world lays out in its root: /Applications,
// /Users/<name> with its Library, /Library, /System/Applications, /Volumes,
// /private/var and /private/tmp, owned and protected as on a Mac. Prepared on
// the host inside the world's state folder, before the world starts.
#include "tools/host/world/WorldUser.hpp"

#include <string>
#include <vector>

namespace moorwick::host {

// The folders of the sandbox's state that are the world's user's: its
// keyring and its launchd's socket and marks. The user fills them as it
// likes, so they lie on the world root's file system, inside the world's
// bound, at their place below world_paths::hostState, and are shown there
// over the sandbox's own state.
inline constexpr const char* userStateFolders[] = {"keyring", "launchd"};

class WorldLayout {
public:
    WorldLayout(std::string rootDir, WorldUser user);

    // Creates what is missing; a persistent world keeps what it had.
    // `extraPaths` are host folders (build, source) that get world-created
    // parents so the user can reach them whatever the host's parents allow.
    void prepare(const std::vector<std::string>& extraPaths) const;
    // Where the host folder `hostPath` (absolute, without links) lies in the
    // world, as a path without links: a folder under the machine's /tmp or
    // /var in the world's /private/tmp or /private/var, where the world's
    // links of those names lead when they are a Mac's (read beneath the
    // world root `anchor`; -1: taken to be).
    static std::string placeIn(int anchor, const std::string& hostPath);
    // Why a build or source folder at `hostPath` (absolute, without links)
    // cannot be shown at its own path in a world of `user` (what the world
    // lays over it, or over what it holds), as a clause naming the place;
    // empty when it can be.
    static std::string whyNotShown(const std::string& hostPath, const WorldUser& user);
    // The sandbox's own state folder (host path, beside the world root):
    // disk images, registry, policies, sockets, and the places of the user's
    // own folders (userStateFolders).
    void prepareState(const std::string& stateDir) const;
    // Moves what a world of an earlier version left in the user's folders
    // of the state (on the host's file system, unbounded) to their places on
    // the world root, once prepare() made those; what does not fit is
    // dropped, with a warning.
    void moveUserState(const std::string& stateDir) const;
    // The user's home folder and its standard folders at `home` (a host
    // path), as prepare() makes them: also used for a home on a disk image.
    void prepareHome(const std::string& home) const;
    // The password and group files of the world: the host's entries, minus
    // those that clash with the Mac accounts, plus the user and the groups
    // staff (20), everyone (12) and admin (80).
    void writeAccounts(const std::string& passwdPath, const std::string& groupPath) const;

    const std::string& root() const { return root_; }
    // The user's temporary folder, as a world path without links...
    std::string temporaryFolder() const;
    // ...and as TMPDIR shows it on a Mac: through the link /var.
    std::string temporaryFolderShown() const;

private:
    // The folder at `worldPath` beneath `anchor`, made where missing (see beneath::makeFolder).
    static void folder(int anchor, const std::string& worldPath, unsigned mode, uid_t uid, gid_t gid);
    void prepareHomeAt(int anchor, const std::string& home) const;
    // The user's folder under /private/var/folders (holding T and C).
    std::string userFolder() const;

    std::string root_;
    WorldUser user_;
};

}  // namespace moorwick::host

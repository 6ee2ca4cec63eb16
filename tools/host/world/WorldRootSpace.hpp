#pragma once
// The world root on a file system of its own, of bounded size: what the
// world writes outside its disks (its applications, its users' homes, the
// temporary folders) comes off that file system, and a write past its end
// fails with ENOSPC in the world, never taking the host's free space. Its
// image, <state>/root.img, is sparse: the host gives it only what the world
// wrote. It is mounted in moorwick-host's own mount namespace (the world's
// is made from it), so the host never sees the mount.
#include <string>

namespace moorwick::host {

inline constexpr unsigned long long minimumRootSpace = 64ull << 20;

// Leaves the host's mount namespace for a private copy of it, where the
// world root is mounted; what the world builds then stays out of the host's.
void leaveHostMounts();

// Mounts the world root's file system at `root` (an empty folder of the
// state), making its image of `size` bytes first where there is none; an
// existing image smaller than `size` is grown to it. False (with a warning)
// for a persistent world of an earlier version, whose root is a folder of the
// host's file system with the world's files in it: that one stays as it was.
// Only a persistent world's file system keeps a journal: a fresh one goes
// with the world, and a crash of the machine ends it anyway.
bool mountRootSpace(const std::string& state, const std::string& root, unsigned long long size, bool persistent);

// Lets go of the world root's file system once the world is gone, so that the
// next start on the state finds its image free.
void unmountRootSpace(const std::string& root);

}  // namespace moorwick::host

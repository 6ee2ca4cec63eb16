#pragma once
// External disks of the sandbox world for tests that need a second volume:
// attached, pulled and attached again through the world's moorwick-host.
#include <string>
#include <vector>

namespace moorwick::test {

// Whether the test runs inside a world that can attach disks.
bool worldCanAttachDisks();
// Attaches a new APFS disk (or the detached one of that name); answers its
// first volume's mount point, "/Volumes/<name>". An empty size attaches the
// detached disk of that name again.
std::string attachWorldDisk(const std::string& name, const std::string& size = "64M");
// The same, the disk described as a physical drive on an external bus.
std::string attachPhysicalWorldDisk(const std::string& name, const std::string& size = "64M");
// Runs the world's moorwick-host with the arguments (each quoted) and
// answers what it printed; throws when it fails.
std::string worldHost(const std::vector<std::string>& arguments);
// Pulls the cable: the volume disappears without an orderly unmount.
void detachWorldDisk(const std::string& name);

}  // namespace moorwick::test

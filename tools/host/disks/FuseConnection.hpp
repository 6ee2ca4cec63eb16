#pragma once
// The kernel's FUSE connections, reached through a control file system of
// our own (fusectl, mounted nowhere). A driver that is gone, or stuck, or
// whose descriptor some other process inherited, would leave its connection
// alive without a server: every process touching the volume hung, the
// disk's loop device busy for good, and the unmount that asks the driver to
// end its file system waiting for an answer that never comes. Aborting the
// connection fails every request it carries, that last one included.
#include <string>
#include <sys/types.h>

namespace moorwick::host {

// Aborts the connection of the FUSE file system whose device is `device`, as
// stat reports it (st_dev of a file on it: for an exFAT volume, its block
// device). Aborting a connection that already ended, or none, is harmless.
void abortFuseConnection(dev_t device);

// Aborts the connection of every FUSE file system on a loop device bound to
// one of the image files in `imageDir`: a world's exFAT drives, once nothing
// of that world is left to answer for them.
void abortFuseConnectionsBoundTo(const std::string& imageDir);

// Aborts the connection of every FUSE file system mounted in the mount
// namespace `mountNamespace` (a descriptor of it), as a child process that
// joins the namespace reads its mount table: the file systems of a world
// whose every process is gone.
void abortFuseConnectionsMountedIn(int mountNamespace);

}  // namespace moorwick::host

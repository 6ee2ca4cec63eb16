#pragma once
// The built program as a person installs it: its bundle copied into an
// Applications folder of the world, as the Finder copies a dragged bundle.
// The build tree may lie anywhere, a temporary folder or a build-products
// folder among them, from where the program rightly refuses to set up what
// starts at login; and it is read-only in a world. A test that needs the
// program where a user keeps it runs this copy.
#include <string>

namespace moorwick::test {

// The main executable of the copy of the bundle around `builtExecutable`
// (`<bundle>.app/Contents/MacOS/<name>`) in `applications`, which is made
// when missing. The bundle is copied the first time it is asked for there in
// this process, and again when that copy was removed or replaced since; its
// files keep their bytes, links and permission bits, all a seal covers, so
// a sealed bundle stays valid. Throws std::runtime_error, naming the path,
// when the copy cannot be made.
std::string installedProgram(const std::string& builtExecutable, const std::string& applications = "/Applications");

// The bundle around an executable: the path up to its "/Contents/".
std::string bundleOf(const std::string& executable);

}  // namespace moorwick::test

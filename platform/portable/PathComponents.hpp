#pragma once
// Lexical parts of a path as the program passes them around (no link is
// resolved here): the folder that holds an item and the item's own name.
#include <string>
#include <vector>

namespace moorwick::path_components {

// "/a/b" -> "/a", "/a" -> "/", "b" -> ".", trailing slashes ignored.
std::string parent(const std::string& path);
// "/a/b/" -> "b", "/" -> "/".
std::string lastComponent(const std::string& path);
// "/a/b//" -> "/a/b", "/" -> "/".
std::string withoutTrailingSlashes(const std::string& path);
// The text after the last "." of the last component ("app" for "A.app");
// empty when there is none or the name only begins with a dot (".app").
std::string pathExtension(const std::string& path);
// Whether the components of `path` begin with all the components of `root`
// (both compared as given, component by component; a path lies inside itself).
bool isInside(const std::string& path, const std::string& root);
// The non-empty components between slashes: "/a//b/" -> {"a", "b"}.
std::vector<std::string> components(const std::string& path);
// A place in the user's home written from "~" on, as the windows name it:
// "~" for `home` itself, "~/a/b" for a path inside it (component by
// component: "/Users/ann2" is not inside "/Users/ann"); any other path, and
// every path when `home` is empty or the root, as it is.
std::string abbreviatingHome(const std::string& path, const std::string& home);
// `base` + "/" + `name`, without doubling a slash.
std::string appending(const std::string& base, const std::string& name);
// The path with every symbolic link resolved; nullopt-like empty string with errno on failure.
std::string resolvingSymlinks(const std::string& path);

// Like resolvingSymlinks, but components that do not exist are kept as they
// are (a link to a missing place resolves to that place); for absolute paths.
std::string resolvingExistingSymlinks(const std::string& path);

}  // namespace moorwick::path_components

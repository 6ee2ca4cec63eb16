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
// `base` + "/" + `name`, without doubling a slash.
std::string appending(const std::string& base, const std::string& name);
// The path with every symbolic link resolved; nullopt-like empty string with errno on failure.
std::string resolvingSymlinks(const std::string& path);

// Like resolvingSymlinks, but components that do not exist are kept as they
// are (a link to a missing place resolves to that place); for absolute paths.
std::string resolvingExistingSymlinks(const std::string& path);

}  // namespace moorwick::path_components

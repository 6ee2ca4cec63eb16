#pragma once
// Paths are carried as absolute path texts; where a stored form holds a URL
// (the list cache's JSON, as the platform's encoder writes URLs), the text is a
// "file://" URL with the path percent-encoded. Reading accepts that form and,
// from older or hand-written files, a bare absolute path.
#include <optional>
#include <string>

namespace moorwick::file_url_text {

// "file:///Applications/My%20App.app" for "/Applications/My App.app".
std::string fromPath(const std::string& absolutePath);
// The path of a file URL text as it is written, unescaped but not
// standardized; nullopt for a bare path, another scheme or host, a bad escape
// or a NUL.
std::optional<std::string> writtenPath(const std::string& text);
// The standardized absolute path of a file URL text or absolute path; nullopt
// for anything else (another scheme, a relative text, a bad escape, a NUL).
std::optional<std::string> toPath(const std::string& text);

}  // namespace moorwick::file_url_text

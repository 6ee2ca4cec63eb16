#include "platform/files/FileURLText.hpp"

#include "platform/portable/PercentEncoding.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick::file_url_text {

std::string fromPath(const std::string& absolutePath) {
    return "file://" + percent_encoding::encoded(absolutePath, percent_encoding::pathCharacters);
}

std::optional<std::string> writtenPath(const std::string& text) {
    if (text.rfind("file://", 0) != 0) return std::nullopt;
    std::string rest = text.substr(7);
    // "file://localhost/..." names this machine too.
    if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    auto path = percent_encoding::decoded(rest);
    if (!path || path->find('\0') != std::string::npos) return std::nullopt;
    return path;
}

std::optional<std::string> toPath(const std::string& text) {
    std::optional<std::string> path = text.rfind("file://", 0) == 0 ? writtenPath(text) : std::optional(text);
    if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos) return std::nullopt;
    return volume_facts::standardizedPath(*path);
}

}  // namespace moorwick::file_url_text

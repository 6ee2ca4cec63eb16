/*
 * Writes an absolute path as a percent-encoded file URL text and reads such a text, or a bare
 * absolute path, back into a standardized path, answering nullopt for whatever fails its checks.
 */
#include "platform/files/FileURLText.hpp"

#include "platform/portable/PercentEncoding.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick::file_url_text {

using percent_encoding::hexValue;

std::string fromPath(const std::string& absolutePath) {
    return "file://" + percent_encoding::encoded(absolutePath, percent_encoding::pathCharacters);
}

std::optional<std::string> toPath(const std::string& text) {
    std::string path;
    if (text.rfind("file://", 0) == 0) {
        std::string rest = text.substr(7);
        // "file://localhost/..." names this machine too.
        if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
        // Only nine of the ten characters of "localhost/" were cut, so the slash that starts the
        // path is still here; a text naming another host fails this test.
        if (rest.empty() || rest[0] != '/') return std::nullopt;
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '%') {
                path.push_back(rest[i]);
                continue;
            }
            if (i + 2 >= rest.size()) return std::nullopt;
            int high = hexValue(rest[i + 1]);
            int low = hexValue(rest[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            path.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        }
    } else {
        path = text;
    }
    // Checked after decoding, so that a NUL written as %00 is refused like a plain one.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    return volume_facts::standardizedPath(path);
}

}  // namespace moorwick::file_url_text

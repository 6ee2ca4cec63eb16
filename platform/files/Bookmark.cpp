/*
 * Packs an item's path and identity into a binary property list and reads the path back. Both
 * readers go through decode, which rejects foreign data before anything else is used. Resolving
 * goes by the path alone: device, inode and volume UUID are recorded but not compared.
 */
#include "platform/files/Bookmark.hpp"

#include "platform/portable/Error.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace moorwick::bookmark {

namespace {

constexpr const char* formatKey = "MoorwickBookmark";
// Decoding demands this exact number, so raising it makes bookmarks already stored unreadable.
constexpr int64_t formatVersion = 1;

plist::Dictionary decode(const plist::Data& data) {
    if (const auto root = plist::Value::tryParse(std::string(data.begin(), data.end()))) {
        const plist::Dictionary* d = root->dictionaryValue();
        const auto path = root->string("path");
        // The empty check must come before front(), which needs at least one character.
        if (d && root->integer(formatKey) == formatVersion && path && !path->empty() && path->front() == '/') return *d;
    }
    throw Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "书签数据已损坏。");
}

}  // namespace

plist::Data create(const std::string& path) {
    const std::string place = volume_facts::standardizedPath(path);
    struct stat st {};
    // stat follows symbolic links, so device and inode below are those of the target.
    if (::stat(place.c_str(), &st) != 0) throw Error(error_domain::posix, errno, "无法读取项目。").withPath(place);
    plist::Dictionary d{{formatKey, plist::Value(formatVersion)},
                        {"path", place},
                        {"device", plist::Value(static_cast<int64_t>(st.st_dev))},
                        {"inode", plist::Value(static_cast<int64_t>(st.st_ino))}};
    if (auto uuid = volume_facts::volumeUUID(place)) d.emplace("volumeUUID", *uuid);
    const std::string bytes = plist::Value(std::move(d)).serialize(plist::Format::binary);
    return plist::Data(bytes.begin(), bytes.end());
}

// The dereference relies on decode having thrown unless a non-empty absolute path is present.
std::string recordedPath(const plist::Data& data) { return *plist::Value(decode(data)).string("path"); }

std::string resolve(const plist::Data& data) {
    const std::string path = recordedPath(data);
    struct stat st {};
    // Whatever makes stat fail, a denied folder on the way included, is reported as a missing
    // item.
    if (::stat(path.c_str(), &st) != 0)
        throw Error(error_domain::cocoa, cocoa_code::fileNoSuchFile, "书签指向的项目不存在。").withPath(path);
    return path;
}

}  // namespace moorwick::bookmark

/*
 * Turns a progress record into JSON bytes and back, and puts such a record into the exchange
 * folder under its fixed name. The writer works relative to an open folder descriptor, so the
 * folder's path is not resolved again. The decoder serves the launching side and answers nullopt
 * instead of throwing on bytes that are no complete record.
 */
#include "privileged/exchange/PrivilegedExchange.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/identifiers/UuidText.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace moorwick::PrivilegedAppTransfer {

std::string ProgressUpdate::encoded() const {
    nlohmann::json j = {{"step", step}, {"currentFile", currentFile}, {"completedItems", completedItems},
                        {"readBytes", readBytes}};
    // The replace handler substitutes invalid UTF-8, which a file name may contain; the default
    // handler would throw here.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ProgressUpdate> ProgressUpdate::decode(const std::string& bytes) {
    // With exceptions turned off, broken input yields a discarded value, which is not an object
    // and so ends in nullopt.
    nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto integer = [&](const char* key) -> std::optional<int64_t> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        // A value above INT64_MAX, such as 9223372036854775808, would turn negative in the
        // conversion below.
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return it->get<int64_t>();
    };
    const std::string* step = text("step");
    const std::string* file = text("currentFile");
    auto completed = integer("completedItems");
    auto read = integer("readBytes");
    if (!step || !file || !completed || !read) return std::nullopt;
    return ProgressUpdate{*step, *file, *completed, *read};
}

void writeProgress(const ProgressUpdate& update, int folderDescriptor, uid_t owner) {
    const std::string bytes = update.encoded();
    if (bytes.empty()) return;
    // A fresh name for each record keeps O_EXCL from failing on a leftover of an earlier write.
    const std::string temporary = ".progress-" + uuid_text::random() + ".tmp";
    const UniqueFd file(
        ::openat(folderDescriptor, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.fd;
    if (fd < 0) return;
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    if (written < bytes.size()) {
        ::unlinkat(folderDescriptor, temporary.c_str(), 0);
        return;
    }
    // The user's own process reads, replaces and finally deletes it.
    (void)::fchown(fd, owner, static_cast<gid_t>(-1));
    if (::renameat(folderDescriptor, temporary.c_str(), folderDescriptor, exchange::progressFileName) != 0)
        ::unlinkat(folderDescriptor, temporary.c_str(), 0);
}

}  // namespace moorwick::PrivilegedAppTransfer

// The item primitives of the file copier: one file with a bounded retry,
// symbolic links, quarantine removal, and a folder's metadata, extended
// attributes and access control list.
#include "core/copier/FileCopier.hpp"
#include "core/copier/FileItemCopy.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/metadata/AccessControlList.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick {
namespace {

constexpr int kMaximumAttempts = 3;

bool anyError(const Error& error, const std::function<bool(const Error&)>& test) {
    for (const Error* e = &error; e; e = e->underlying())
        if (test(*e)) return true;
    return false;
}

}  // namespace

void FileCopier::copyWithRetry(const std::string& source, const std::string& destination) {
    copyWithRetry(source, destination, &file_item_copy::copyItem);
}

void FileCopier::copyWithRetry(const std::string& source, const std::string& destination, const CopyOperation& copyAttempt) {
    MigrationExecution::checkpoint();
    for (int attempt = 1;; ++attempt) {
        try {
            copyAttempt(source, destination);
            return;
        } catch (const Error& error) {
            // Something already at the destination is never replaced: it may
            // be the only copy of other data. Both are kept and the copy stops.
            bool existing = anyError(error, [](const Error& e) {
                return e.isCocoa(cocoa_code::fileWriteFileExists) || e.isPosix(EEXIST);
            });
            if (existing) throw fileExistsError(destination);
            bool interrupted = anyError(error, [](const Error& e) { return e.isPosix(EINTR); });
            if (attempt >= kMaximumAttempts || !interrupted) throw;
            // An interrupted attempt has removed what it had created itself.
            AppLogger::shared().logContext("文件复制被中断，重试",
                                           {{"attempt", std::to_string(attempt)}, {"source", source}}, LogLevel::warn);
            TaskContext::sleep(attempt * 0.5);
        }
        MigrationExecution::checkpoint();
    }
}

void FileCopier::copySymbolicLink(const std::string& source, const std::string& destination, bool removeQuarantine) {
    file_item_copy::copyItem(source, destination);
    if (removeQuarantine) removeCopiedQuarantine(source, destination);
}

void FileCopier::removeCopiedQuarantine(const std::string& source, const std::string& destination) {
    // A mark the copy did not inherit is never touched.
    if (xattr::get(source, quarantineAttribute, nullptr, 0) < 0) return;
    if (xattr::remove(destination, quarantineAttribute) == 0) return;
    int error = errno;
    if (error == xattr::kNoAttribute || error == ENOTSUP) return;
    AppLogger::shared().logContext("清除已复制文件的隔离属性失败",
                                   {{"destination", destination}, {"errno", std::to_string(error)}}, LogLevel::warn);
}

FileCopier::DirectoryMetadata FileCopier::directoryMetadata(const std::string& source,
                                                            const std::string& destination) const {
    struct stat st {};
    if (files::lstat(source.c_str(), &st) != 0) throw lastPosixError(source);
    DirectoryMetadata m;
    m.source = source;
    m.destination = destination;
    m.permissions = st.st_mode & 07777;
    m.accessTime = st.st_atim;
    m.modificationTime = st.st_mtim;
    m.groupOwnerID = static_cast<uint32_t>(st.st_gid);
    return m;
}

void FileCopier::copyDirectoryExtendedAttributes(const std::string& source, const std::string& destination,
                                                 bool removeQuarantine) {
    ssize_t size = xattr::list(source, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size), '\0');
    size = xattr::list(source, names.data(), names.size());
    if (size <= 0) return;
    for (ssize_t i = 0; i < size;) {
        std::string name(names.data() + i, ::strnlen(names.data() + i, static_cast<size_t>(size - i)));
        i += static_cast<ssize_t>(name.size()) + 1;
        if (name.empty()) continue;
        if (removeQuarantine && name == quarantineAttribute) {
            xattr::remove(destination, name);
            continue;
        }
        ssize_t valueSize = xattr::get(source, name, nullptr, 0);
        if (valueSize < 0) continue;
        std::vector<char> value(static_cast<size_t>(valueSize));
        if (valueSize > 0) {
            valueSize = xattr::get(source, name, value.data(), value.size());
            if (valueSize < 0) continue;
        }
        xattr::set(destination, name, value.data(), static_cast<size_t>(valueSize));  // best effort
    }
}

void FileCopier::copyDirectoryACL(const std::string& source, const std::string& destination) {
    std::optional<std::string> sourceACL;
    if (acl::read(source, sourceACL) != 0) {
        if (errno == ENOTSUP) return;  // nothing to copy
        throw posixError(errno ? errno : EIO, source);
    }
    const bool empty = !sourceACL;
    // An empty list replaces whatever the destination inherited.
    if (acl::write(destination, sourceACL) != 0) {
        if (empty && errno == ENOTSUP) return;
        throw posixError(errno ? errno : EIO, destination);
    }
    std::optional<std::string> written;
    if (acl::read(destination, written) != 0) throw posixError(errno ? errno : EIO, destination);
    if (empty && !written) return;
    if (written != sourceACL) throw posixError(EIO, destination);
}

}  // namespace moorwick

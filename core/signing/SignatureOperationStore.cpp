// The signing journal: one binary record "<ID>.plist" per operation. A file
// that cannot be read or decoded is reported rather than skipped, with what
// can still be read of it, so that no operation runs over a damaged record
// of the same application.
#include "core/signing/SignatureStores.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/signing/SignatureCoding.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

namespace rc = record_coding;
namespace sc = signature_coding;
namespace pc = path_components;

constexpr size_t journalReadLimit = 268435456;

// What a damaged journal file still tells of the application it concerned.
void readWhatRemains(const std::string& url, SignatureOperationStore::UnreadableRecord& entry) {
    std::optional<plist::Value> value;
    ignoreFailure([&] { value = plist::Value::parse(SignatureRecordFile::read(url, journalReadLimit, false)); });
    if (!value || !value->isDictionary()) return;
    entry.applicationPath = value->string("applicationPath");
    // Each part is a best-effort hint for the conflict test; a damaged part adds nothing.
    ignoreFailure([&] {
        if (const auto* identity = value->find("applicationIdentity"))
            entry.applicationIdentity = DataPathIdentity::decode(*identity);
    });
    ignoreFailure([&] {
        if (const auto* identity = value->find("candidateIdentity"))
            entry.candidateIdentity = DataPathIdentity::decode(*identity);
    });
}

}  // namespace

bool SignatureOperationStore::UnreadableRecord::concerns(const std::string& application,
                                                         const std::optional<DataPathIdentity>& identity) const {
    // An entry that tells nothing of its application may be about any of them.
    if (!applicationPath && !applicationIdentity && !candidateIdentity) return true;
    if (applicationPath &&
        volume_facts::standardizedPath(*applicationPath) == volume_facts::standardizedPath(application))
        return true;
    if (identity) {
        if (applicationIdentity && applicationIdentity->matchesFilesystemObject(*identity)) return true;
        if (candidateIdentity && candidateIdentity->matchesFilesystemObject(*identity)) return true;
    }
    return false;
}

SignatureOperationStore::Inventory SignatureOperationStore::inventory() const {
    Inventory out;
    if (!sc::recordFolderExists(directoryPath)) return out;
    for (const auto& url : SignatureRecordFile::children(directoryPath)) {
        if (pc::pathExtension(url) != "plist") continue;
        TaskContext::checkCancellation();
        try {
            out.records.push_back(decode(SignatureRecordFile::read(url, journalReadLimit, false), url));
        } catch (const CancellationError&) {
            throw;
        } catch (const Error& e) {
            UnreadableRecord entry{url, std::nullopt, std::nullopt, std::nullopt, e.description()};
            readWhatRemains(url, entry);
            out.unreadable.push_back(std::move(entry));
        }
    }
    return out;
}

void SignatureOperationStore::write(const SignatureOperationRecord& record) const {
    const std::string url = recordPath(record.id);
    const plist::Value stored = record.encoded();
    // A record that could not be read back would block its application for good.
    SignatureOperationRecord::decode(stored);
    sc::prepareRecordFolder(directoryPath);
    DurableFileIO::write(stored.serialize(plist::Format::binary), url);
}

void SignatureOperationStore::remove(const SignatureOperationRecord& record) const {
    const std::string url = recordPath(record.id);
    if (!sc::recordFolderExists(directoryPath)) return;
    if (files::unlink(url.c_str()) != 0) {
        if (errno == ENOENT) return;
        throw lastPosixError(url);
    }
    DurableFileIO::syncDirectory(directoryPath);
}

std::optional<SignatureOperationRecord> SignatureOperationStore::read(const std::string& id) const {
    const std::string url = recordPath(id);
    if (!sc::recordFolderExists(directoryPath)) return std::nullopt;
    struct stat st{};
    if (files::lstat(url.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw lastPosixError(url);
    }
    return decode(SignatureRecordFile::read(url, journalReadLimit, false), url);
}

std::string SignatureOperationStore::recordPath(const std::string& id) const {
    // The id names the file: only a UUID may, in its canonical form.
    if (!uuid_text::isValid(id)) throw CodeSigningQueries::SigningError::snapshotInvalid();
    return pc::appending(directoryPath, uuid_text::canonical(id) + ".plist");
}

SignatureOperationRecord SignatureOperationStore::decode(const std::string& bytes, const std::string& url) {
    SignatureOperationRecord record = SignatureOperationRecord::decode(plist::Value::parse(bytes));
    // A record under another file name would be rewritten and removed under
    // its own name while the file that holds it stayed behind for ever.
    if (pc::lastComponent(url) != uuid_text::canonical(record.id) + ".plist")
        throw rc::corrupt("id").withPath(url);
    return record;
}

}  // namespace moorwick

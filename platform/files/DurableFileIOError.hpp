#pragma once
// The failure of one step of a durable write or sync: a POSIX error whose
// code is the system error and whose text names the step, the path and the
// system's text.
#include "platform/portable/Error.hpp"

#include <string>

namespace moorwick {

class DurableFileIOError : public Error {
public:
    enum class Operation {
        createTemporaryRecord,
        writeRecord,
        replaceNonRegularRecord,
        inspectRecord,
        saveRecord,
        inspectTree,
        inspectAlias,
        inspectEntry,
        nestedMountPoint,
        openDirectoryStream,
        readDirectory,
        inspectChild,
        openEntry,
        inspectOpenedEntry,
        verifyEntryUnchanged,
        unsupportedFileType,
        syncContents,
        flushStorageCache,
        openObject,
        recheckObject,
        verifyObjectUnchanged,
        recheckAlias,
        verifyAliasUnchanged,
        protectRecord,
    };
    // The Chinese label of a step, a key of the string tables: the failure's
    // text translates it with the template around it.
    static const char* label(Operation operation);

    DurableFileIOError(Operation operation, const std::string& path, int code);
    Operation operation() const { return operation_; }

private:
    Operation operation_;
};

}  // namespace moorwick

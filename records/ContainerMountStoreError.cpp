/*
 * Builds the journal's errors, one factory for each case. Each factory goes through the private
 * constructor, which gives the Error base its domain, code and fixed sentence, and then adds the
 * details of its case. Details go into the diagnostic fields of the base, and most also into a
 * member, so code that knows only Error still has them while callers of this class can read and
 * compare them.
 */
#include "records/ContainerMountStoreError.hpp"

namespace moorwick {
namespace {
const char* caseName(ContainerMountStoreError::Case c) {
    using C = ContainerMountStoreError::Case;
    // Without a default label, compilers that check enum switches can point out a case added
    // without a name.
    switch (c) {
    case C::unsupportedSchema: return "unsupportedSchema";
    case C::invalidState: return "invalidState";
    case C::conflict: return "conflict";
    case C::missingTransfer: return "missingTransfer";
    case C::unreadable: return "unreadable";
    case C::deletionNotConfirmed: return "deletionNotConfirmed";
    }
    return "";
}
}  // namespace

// The position of the case in the enum is the error code: unsupportedSchema gives 0, conflict 2,
// deletionNotConfirmed 5. Reordering the enum would change the codes.
ContainerMountStoreError::ContainerMountStoreError(Case c) : Error(domain, static_cast<int>(c), userText), case_(c) {
    withDiagnosticField("store_error", caseName(c));
}

ContainerMountStoreError ContainerMountStoreError::unsupportedSchema(int64_t version) {
    ContainerMountStoreError e(Case::unsupportedSchema);
    e.schemaVersion_ = version;
    e.withDiagnosticField("schema_version", std::to_string(version));
    return e;
}

ContainerMountStoreError ContainerMountStoreError::invalidState(std::string message) {
    ContainerMountStoreError e(Case::invalidState);
    // The field is set before the message is moved into the member; after the move the text would
    // no longer be there to log.
    e.withDiagnosticField("store_message", message);
    e.message_ = std::move(message);
    return e;
}

ContainerMountStoreError ContainerMountStoreError::conflict(std::string message) {
    ContainerMountStoreError e(Case::conflict);
    e.withDiagnosticField("store_message", message);
    e.message_ = std::move(message);
    return e;
}

ContainerMountStoreError ContainerMountStoreError::heldByUnreadable(std::string message) {
    // Keeps the conflict case and so its code 2; only the flag set below tells it apart.
    ContainerMountStoreError e(Case::conflict);
    e.withDiagnosticField("store_message", message);
    e.message_ = std::move(message);
    e.heldByUnreadable_ = true;
    return e;
}

ContainerMountStoreError ContainerMountStoreError::missingTransfer(std::string operationID) {
    ContainerMountStoreError e(Case::missingTransfer);
    e.withDiagnosticField("operation_id", operationID);
    e.operationID_ = std::move(operationID);
    return e;
}

ContainerMountStoreError ContainerMountStoreError::unreadable() { return ContainerMountStoreError(Case::unreadable); }

// The path and the cause go to the Error base alone, so operator== of this class finds the result
// equal to unreadable() without arguments.
ContainerMountStoreError ContainerMountStoreError::unreadable(const std::string& path, const Error& cause) {
    ContainerMountStoreError e(Case::unreadable);
    e.withPath(path);
    e.withDiagnosticField("store_file", path);
    e.withDiagnosticField("store_failure", cause.description());
    e.withUnderlying(cause);
    return e;
}

ContainerMountStoreError ContainerMountStoreError::deletionNotConfirmed() {
    return ContainerMountStoreError(Case::deletionNotConfirmed);
}

}  // namespace moorwick

#pragma once
// The retained copy of a switched transfer (the previous copy kept until it
// is cleaned up): where it can be opened, which transfers keep one for given
// folders, where each transfer's data lives now, whether removing it needs
// administrator rights, and the user's decision about it, recorded under the
// operation lock. DataCleanupFailure is the refusal of a removal that failed.
#include "platform/portable/Error.hpp"
#include "records/DataTransferRecord.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class ContainerMountStore;

class DataCleanupResolution {
public:
    // Its message is already in the interface language.
    class Failure : public Error {
    public:
        static constexpr const char* errorDomain = "Moorwick.DataCleanupResolution.Failure";
        explicit Failure(std::string message) : Error(errorDomain, 0, "%@", {message}), message_(std::move(message)) {}
        const std::string& message() const { return message_; }
        std::string errorDescription() const override { return message_; }

    private:
        std::string message_;
    };

    // Where the retained copy of the transfer is now (the copy, or its
    // ".moorwick-deleting-" sibling while a removal runs; the mounted volume
    // of a volume restore), proven to be the recorded object. Throws Failure,
    // or the error of the volume query, location or identity read.
    static std::string retainedPath(const DataTransferRecord& record);
    // In input order, the transfers whose retained copy still exists and
    // whose original path (standardized) is one of `paths`.
    static std::vector<DataTransferRecord> retainedTransfers(const std::vector<DataTransferRecord>& transfers,
                                                             const std::set<std::string>& paths);
    // Operation identifier → where that transfer's data lives now; transfers
    // whose chain is not complete are left out.
    static std::map<std::string, std::string> currentDataPaths(const std::vector<DataTransferRecord>& transfers,
                                                               const ContainerMountStore& store);
    // Whether only root can remove the retained copy of a switched link
    // transfer, or the kept original folder of a migration onto a volume, or
    // a part of it that the baseline records as root's (and this process is
    // not root). Never throws.
    static bool requiresAdministrator(const DataTransferRecord& record);
    // Records the decision in the journal while the record is still
    // `expected`, under the operation lock (waited for at most 15 s).
    // Throws Failure (busy, admission refused, record changed) or the journal's error.
    static void decide(DataTransferRecord::CleanupDisposition disposition, const DataTransferRecord& expected,
                       ContainerMountStore& store, const std::string& lockFilePath);
    static void decide(DataTransferRecord::CleanupDisposition disposition, const DataTransferRecord& expected);
};

// A retained copy that could not be removed: the transfer, the step and the
// system's error. Its diagnostics carry the code "DATA-CLEANUP-FAILED".
class DataCleanupFailure : public Error {
public:
    static constexpr const char* errorDomain = "Moorwick.DataCleanup";
    DataCleanupFailure(DataTransferRecord transfer, std::string stage, const Error& underlying);

    const DataTransferRecord& transfer() const { return transfer_; }
    const std::string& stage() const { return stage_; }
    std::string errorDescription() const override;
    // A POSIX EPERM or EACCES at the top level (a wrapping error does not count).
    static bool isPermissionFailure(const std::exception& error);

private:
    DataTransferRecord transfer_;
    std::string stage_;
};

}  // namespace moorwick

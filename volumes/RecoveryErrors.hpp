#pragma once
// The two errors that stop an automatic resume or recovery of a data-volume
// transfer without it doing anything further:
//  - RecoveryJournalChanged: the journal no longer says what the resume or
//    recovery started from (or could not be written). Whoever receives it
//    keeps everything as it is: no rollback, no recovery mark, no cleanup.
//  - RecoveryPaused: the user's decision on the record's retained copy holds
//    the operation until the user retries it.
#include "platform/portable/Error.hpp"

#include <exception>
#include <memory>

namespace moorwick {

class RecoveryJournalChanged : public Error {
public:
    static constexpr const char* domain = "Moorwick.ContainerVolumeMigrator.RecoveryJournalChanged";

    explicit RecoveryJournalChanged(const Error& operation);

    const Error& operation() const { return *operation_; }
    // The wrapped failure's own text.
    std::string errorDescription() const override;

    // True for this error, and for an ownership-rollback failure that carries
    // it (in its operation or its rollback error, at any depth); no other
    // wrapper is looked into.
    static bool isContained(const std::exception& error);

private:
    std::shared_ptr<const Error> operation_;
};

class RecoveryPaused : public Error {
public:
    static constexpr const char* domain = "Moorwick.ContainerVolumeMigrator.RecoveryPaused";
    RecoveryPaused();
};

}  // namespace moorwick

#pragma once
// The error the user sees after a data-volume operation failed and its
// automatic recovery ran: the operation was rolled back (`restored`, the user
// can simply retry), its recovery did not finish (`incomplete`, the data is
// kept and a later pass goes on), or the recovery ran out of time.
#include "platform/portable/Error.hpp"

#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class AutomaticRecoveryError : public Error {
public:
    enum class Case { restored = 1, incomplete = 2, timedOut = 3 };
    static constexpr const char* domain = "Moorwick.AutomaticRecovery";

    static AutomaticRecoveryError restored(const Error& operation, std::optional<std::string> retainedDetails);
    static AutomaticRecoveryError incomplete(const Error& operation, const Error& recovery);
    static AutomaticRecoveryError timedOut();

    Case recoveryCase() const { return case_; }
    const Error* operation() const { return operation_.get(); }
    const Error* recovery() const { return recovery_.get(); }
    const std::optional<std::string>& retainedDetails() const { return retainedDetails_; }
    // A rollback that restored everything and retained nothing.
    bool isCleanRollback() const { return case_ == Case::restored && !retainedDetails_; }

    // The leading sentence, then the wrapped errors' texts and the retained
    // details, each after an empty line; built in the current language.
    std::string errorDescription() const override;

private:
    AutomaticRecoveryError(Case c, const char* sentence);
    Case case_;
    std::shared_ptr<const Error> operation_;
    std::shared_ptr<const Error> recovery_;
    std::optional<std::string> retainedDetails_;
};

}  // namespace moorwick

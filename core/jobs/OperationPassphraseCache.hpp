#pragma once
// The passphrases of encrypted data volumes known to one data operation, kept
// in memory only and for the operation's lifetime. The volume tooling seeds it
// with the process's recently verified passphrases when the operation's
// session is made, and consults it before its process-wide cache.
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace moorwick {

struct OperationPassphraseCache {
    std::mutex lock;
    double lifetime = std::numeric_limits<double>::infinity();
    std::map<std::string, std::string> entries;  // volume UUID -> passphrase
};

inline std::shared_ptr<OperationPassphraseCache> makeOperationPassphraseCache() {
    return std::make_shared<OperationPassphraseCache>();
}

}  // namespace moorwick

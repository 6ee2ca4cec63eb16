#include "signing/CodeSigner.hpp"

#include "apps/transfer/AppTransferStore.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "platform/system/UserPaths.hpp"

namespace moorwick::signing {

struct CodeSigner::Owned {
    explicit Owned(AppTransferStore& transfers) : transfers(transfers), protection(transfers) {}
    AppTransferStore& transfers;
    AppUpdateProtectionStore protection;
};

CodeSigner::CodeSigner(Configuration configuration)
    : backupDirectoryURL(configuration.backupDirectoryURL ? *configuration.backupDirectoryURL
                                                          : moorwick::CodeSigner::defaultBackupDirectoryURL()),
      operations(configuration.backupDirectoryURL),
      history(SignatureHistoryStore::forBackupDirectory(configuration.backupDirectoryURL)),
      facts(configuration.backupDirectoryURL),
      homeDirectory(configuration.homeDirectory ? *configuration.homeDirectory : user_paths::home()),
      commandTimeout(configuration.commandTimeout),
      services(std::move(configuration.services)),
      owned_(std::make_unique<Owned>(configuration.transferStore ? *configuration.transferStore
                                                                 : AppTransferStore::shared())) {
    installDefaultServices();
}

CodeSigner::CodeSigner() : CodeSigner(Configuration{}) {}

CodeSigner::~CodeSigner() = default;

AppTransferStore& CodeSigner::transferStore() { return owned_->transfers; }
AppUpdateProtectionStore& CodeSigner::protection() { return owned_->protection; }

}  // namespace moorwick::signing

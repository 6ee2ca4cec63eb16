#include "signing/CodeSigner.hpp"

#include "apps/transfer/AppTransferStore.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/system/UserPaths.hpp"

namespace moorwick::signing {

struct CodeSigner::Owned {
    Owned(AppTransferStore& transfers, ContainerMountStore* dataJournal)
        : transfers(transfers), protection(transfers), dataJournal(dataJournal) {}
    AppTransferStore& transfers;
    AppUpdateProtectionStore protection;
    ContainerMountStore* dataJournal;
};

CodeSigner::CodeSigner(Configuration configuration)
    : backupDirectoryPath(configuration.backupDirectoryPath ? *configuration.backupDirectoryPath
                                                          : moorwick::CodeSigningQueries::defaultBackupDirectoryPath()),
      operations(configuration.backupDirectoryPath),
      history(SignatureHistoryStore::forBackupDirectory(configuration.backupDirectoryPath)),
      facts(configuration.backupDirectoryPath),
      homeDirectory(configuration.homeDirectory ? *configuration.homeDirectory : user_paths::home()),
      commandTimeout(configuration.commandTimeout),
      services(std::move(configuration.services)),
      owned_(std::make_unique<Owned>(configuration.transferStore ? *configuration.transferStore
                                                                 : AppTransferStore::shared(),
                                     configuration.dataJournal)) {
    installDefaultServices();
}

CodeSigner::CodeSigner() : CodeSigner(Configuration{}) {}

CodeSigner::~CodeSigner() = default;

AppTransferStore& CodeSigner::transferStore() { return owned_->transfers; }
AppUpdateProtectionStore& CodeSigner::protection() { return owned_->protection; }
ContainerMountStore& CodeSigner::dataJournal() {
    return owned_->dataJournal ? *owned_->dataJournal : ContainerMountStore::shared();
}

}  // namespace moorwick::signing

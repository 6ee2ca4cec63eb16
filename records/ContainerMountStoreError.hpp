#pragma once
// The one error of the data migration journal. The person reading it always
// sees the same sentence (the records were kept and nothing further was
// changed); the case and its fixed English message are for logs and callers.
#include "platform/portable/Error.hpp"
#include "platform/portable/TextKey.hpp"

#include <cstdint>
#include <string>

namespace moorwick {

class ContainerMountStoreError : public Error {
public:
    enum class Case { unsupportedSchema = 0, invalidState, conflict, missingTransfer, unreadable, deletionNotConfirmed };
    static constexpr const char* domain = "Moorwick.ContainerMountStore.StoreError";
    static constexpr const char* userText = textKey("迁移记录无法读取，数据和记录已保留，未继续更改。");

    static ContainerMountStoreError unsupportedSchema(int64_t version);
    static ContainerMountStoreError invalidState(std::string message);
    static ContainerMountStoreError conflict(std::string message);
    // A conflict with a record that cannot be read: the person reads the one
    // sentence, which says just that; callers tell it from other conflicts
    // by `isHeldByUnreadable`, as its record waits in All Pending Items.
    static ContainerMountStoreError heldByUnreadable(std::string message);
    static ContainerMountStoreError missingTransfer(std::string operationID);
    static ContainerMountStoreError unreadable();
    // The same for a file that failed: the path and the system's failure go
    // to the user info and the log (the person still reads the one sentence).
    static ContainerMountStoreError unreadable(const std::string& path, const Error& cause);
    static ContainerMountStoreError deletionNotConfirmed();

    Case storeCase() const { return case_; }
    // The fixed English message of invalidState and conflict, empty otherwise.
    const std::string& message() const { return message_; }
    // The version read (unsupportedSchema).
    int64_t schemaVersion() const { return schemaVersion_; }
    // The operation named (missingTransfer).
    const std::string& operationID() const { return operationID_; }
    bool isHeldByUnreadable() const { return heldByUnreadable_; }

    bool operator==(const ContainerMountStoreError& other) const {
        return case_ == other.case_ && message_ == other.message_ && schemaVersion_ == other.schemaVersion_ &&
               operationID_ == other.operationID_;
    }

private:
    explicit ContainerMountStoreError(Case c);
    Case case_;
    std::string message_;
    int64_t schemaVersion_ = 0;
    std::string operationID_;
    bool heldByUnreadable_ = false;
};

}  // namespace moorwick

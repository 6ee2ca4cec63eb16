#pragma once
// macOS owns the structure of sandbox and group containers: the container
// folders, their Data folder and the standard folders the system creates in
// it must stay where they are, while what an application creates below them
// is its own data and may move. WeChat's container moves only the ways the
// account migration supports. The policy says, for any path, what role it
// plays, whether it may move on its own, whether its sub-folders may be listed
// as rows of their own, and why not. Scanners store the answer on the row;
// the guards of the data movers refuse a protected path with its reason.
#include <optional>
#include <string>

namespace moorwick {

class DataPathPolicy {
public:
    enum class Role {
        ordinaryContainerRoot,
        containerDataRoot,
        systemDirectory,
        groupContainerRoot,
        weChatCompatibilityDirectory,
        businessData,
        unrelated,
    };

    // The policy itself gives only the first two; scanners attach the others
    // to what they record.
    enum class Reason { systemManagedStructure, weChatCompatibility, runtimeConflict, readFailure, retainedOriginal };

    struct Decision {
        Role role = Role::unrelated;
        std::optional<Reason> reason;  // absent when migration is allowed
        bool canMigrate = true;
        bool mayDiscoverChildren = false;
        bool partialSubdirectory = false;  // one member folder of a split WeChat account
        bool operator==(const Decision&) const = default;
    };

    // The case names.
    static const char* rawValue(Role role);
    static const char* rawValue(Reason reason);
    static std::optional<Role> roleFromRawValue(const std::string& text);
    static std::optional<Reason> reasonFromRawValue(const std::string& text);
    // The reason in the interface language.
    static std::string localizedDescription(Reason reason);

    DataPathPolicy(std::string homeDirectory, bool partialWeChatMigrationEnabled,
                   std::string weChatContainerIdentifier = "com.tencent.xinWeChat");

    const std::string& homeDirectory() const { return homeDirectory_; }
    bool partialWeChatMigrationEnabled() const { return partialWeChatMigrationEnabled_; }
    const std::string& weChatContainerIdentifier() const { return weChatContainerIdentifier_; }

    // The decision for a path as found on disk: as written and with its links
    // resolved, the stricter answer winning; a path that is itself a link
    // never has its children listed. Never fails.
    Decision evaluate(const std::string& path) const;

private:
    Decision classify(const std::string& path, const std::string& home) const;
    Decision classifyWeChat(const std::string& path, const std::string& home, const std::string& identifier,
                            size_t componentsBelowData, bool isAccountOrSupport) const;

    std::string homeDirectory_;
    bool partialWeChatMigrationEnabled_ = false;
    std::string weChatContainerIdentifier_;
};

}  // namespace moorwick

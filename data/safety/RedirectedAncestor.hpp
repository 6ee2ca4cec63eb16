#pragma once
// A folder between a base folder and a path below it that is itself
// redirected, a symbolic link or the mount point of a volume: the path then
// lives wherever that folder leads, and moving it on its own would move data
// the program does not own. The tool folder scan marks such folders as not
// migratable with the reason this gives.
#include <functional>
#include <optional>
#include <string>

namespace moorwick {

struct RedirectedAncestor {
    enum class Kind { symbolicLink, mountPoint };
    std::string url;
    Kind kind = Kind::symbolicLink;

    // "上级目录 ~/a/b 是符号链接，无法单独迁移此目录。" (or the mount point
    // text) translated, the ancestor shown below the base after "~/".
    std::string localizedReason(const std::string& base) const;

    // The first folder strictly between `base` and `path`, from the base
    // downwards, that is a link or (failing that, at the same level) a mount
    // point; neither the base nor the path itself is examined. Nothing when
    // the path does not lie below the base. Never fails.
    static std::optional<RedirectedAncestor> find(const std::string& path, const std::string& base,
                                                  const std::function<bool(const std::string&)>& isMountPoint);

    bool operator==(const RedirectedAncestor&) const = default;
};

}  // namespace moorwick

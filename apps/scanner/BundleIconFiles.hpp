#pragma once
// The files an application's icon is drawn from: the icon file its
// Info.plist names (or the usual one) and, for an iOS application wrapped for
// the Mac, its largest "AppIcon" image. Only the bytes are read here, off the
// interface thread; the lists decode and draw them.
#include <cstddef>
#include <optional>
#include <string>

namespace moorwick::bundle_icon_files {

inline constexpr size_t iconFileLimit = 32u << 20;

struct Found {
    // Neither the bundle nor where its links would lead is there (a portal
    // whose drive is away): the lists draw the "missing" icon.
    bool missing = false;
    std::optional<std::string> iconFile;
    std::optional<std::string> wrappedAppIcon;
};

// A bundle that is there is read where it stands; a link to a bundle that is
// there, where the link leads (its wrapper image is not looked for).
Found read(const std::string& bundle);

// The bytes of one icon file: a regular file no larger than the limit, or
// nothing.
std::optional<std::string> readIconFile(const std::string& path);

}  // namespace moorwick::bundle_icon_files

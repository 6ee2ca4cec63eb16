#pragma once
// What every layer from the scans up asks of code signing without the code
// signer service (`signing::CodeSigner`, which derives from this): which
// real application stands behind a portal, a bundle's own identifier, and
// whether signature records exist for an application.
#include <optional>
#include <string>

namespace moorwick {

class CodeSigningQueries {
public:
    class SigningError;

    // The real application bundle behind an application path: symbolic links,
    // a stub portal's target file or launcher script and a linked "Contents"
    // are followed until a bundle that is none of these. Throws
    // SigningError::applicationUnavailable with the place reached when a
    // step is no existing ".app" directory, a target text is unreadable,
    // malformed or relative, the chain loops, or the bundle found is a stub.
    static std::string resolveAppPath(const std::string& appPath);

    // "CFBundleIdentifier" of the bundle's own "Contents/Info.plist" (a portal
    // answers with its own identifier); nullopt when unreadable or absent.
    static std::optional<std::string> bundleIdentifier(const std::string& bundlePath);

    // ~/Library/Application Support/Moorwick/signature-backups
    static std::string defaultBackupDirectoryPath();
    // Whether the backup folder (the default one when absent) holds a record file.
    static bool hasSignatureBackups(const std::optional<std::string>& backupDirectory);
    // Whether backup records or signature facts may exist; a fact folder that
    // exists but cannot be listed counts as holding records.
    static bool hasSignatureRecords(const std::optional<std::string>& backupDirectory);
    // Whether a signature fact or backup record names this application (its
    // path, its path with links resolved, or its portal target file's path).
    static bool hasUnavailableSignatureRecord(const std::string& appPath, const std::string& bundleIdentifier,
                                              const std::optional<std::string>& backupDirectory);
};

}  // namespace moorwick

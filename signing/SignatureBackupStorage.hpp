#pragma once
// Where kept originals live: a folder "Moorwick Backups" at the root of a
// physical external volume, chosen, prepared and explained to whoever finds it.
#include "core/signing/SignatureMaterialTypes.hpp"

#include <cstdint>
#include <string>

namespace moorwick::signing {

class SignatureBackupStorage {
public:
    static constexpr const char* folderName = "Moorwick Backups";

    // The prepared folder for new kept originals on the best external
    // volume with room; throws CodeSigner::SigningError::backupStorageUnavailable
    // when none qualifies.
    static SignatureDirectoryLocation automaticDestination(const std::string& applicationPath, int64_t requiredBytes);
    // Makes a folder usable for kept originals (created 0700 when missing,
    // writability proved) and returns its location.
    static SignatureDirectoryLocation prepareDirectory(const std::string& folder);
    // "README.txt" in the folder, written once.
    static void writeExplanation(const std::string& folder);
    // Whether the volume mounted at `mountPoint` is on a physical external
    // disk by its disk's description (false when it cannot be described).
    static bool isPhysicalExternalVolume(const std::string& mountPoint);
};

}  // namespace moorwick::signing

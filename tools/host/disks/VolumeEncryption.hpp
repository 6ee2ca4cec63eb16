#pragma once
// Encrypted volumes: the kernel's file-based encryption of ext4 (fscrypt v2)
// stands in for an encrypted APFS volume. The key is derived from the
// passphrase; adding it unlocks the volume's folder, removing it locks it
// again. Only the key's identifier (a hash of the key) is ever stored.
#include <string>

namespace moorwick::host {

class VolumeEncryption {
public:
    // Derives the 64-byte key of a volume from its passphrase. The volume
    // UUID salts it, so equal passphrases give different keys.
    static std::string deriveKey(const std::string& passphrase, const std::string& volumeUUID);

    // Adds the key to the file system mounted at `fsRootFd` and returns its
    // identifier as 32 hexadecimal digits.
    static std::string addKey(int fsRootFd, const std::string& key);
    // Removes the key for all users; files opened under it stay usable until
    // closed, everything else becomes unreadable.
    static void removeKey(int fsRootFd, const std::string& keyIdentifier);
    // Whether the key with this identifier is present on the file system.
    static bool keyPresent(int fsRootFd, const std::string& keyIdentifier);
    // Makes an empty folder encrypted under the key with that identifier.
    static void encryptFolder(int folderFd, const std::string& keyIdentifier);
};

// Whether a passphrase may be used: not empty, at most 1024 bytes, and
// without line breaks or NUL (the passphrase travels as one line).
bool acceptablePassphrase(const std::string& passphrase);

}  // namespace moorwick::host

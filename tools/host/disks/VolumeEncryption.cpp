/*
 * Turns a passphrase into an fscrypt master key and drives the kernel's key and policy ioctls with
 * it. deriveKey makes the raw key, addKey hands it to a mounted file system and returns the
 * identifier the kernel worked out, and encryptFolder, keyPresent and removeKey take that
 * identifier. Nothing is kept between calls, so the caller has to hold on to the identifier.
 */
#include "tools/host/disks/VolumeEncryption.hpp"

#include "tools/host/client/HostError.hpp"

#include <cerrno>
#include <cstring>
#include <linux/fscrypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <vector>

namespace moorwick::host {

namespace {

constexpr int keyBytes = 64;
// Part of the derivation, like the salt: another count gives another key for the same passphrase,
// and folders encrypted under the old key would no longer unlock.
constexpr int derivationRounds = 100000;

std::string toHex(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// Wants exactly two digits a byte, in either case: "a0" gives 10 * 16 + 0 = 160. On false, out may
// already hold the bytes before the bad digit.
bool fromHex(const std::string& hex, unsigned char* out, size_t count) {
    if (hex.size() != count * 2) return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < count; ++i) {
        int hi = value(hex[2 * i]), lo = value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

fscrypt_key_specifier specifierFor(const std::string& keyIdentifier) {
    fscrypt_key_specifier spec{};
    spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    if (!fromHex(keyIdentifier, spec.u.identifier, FSCRYPT_KEY_IDENTIFIER_SIZE))
        throw HostError(HostErrorCode::invalidRequest, "malformed key identifier in the registry");
    return spec;
}

}  // namespace

bool acceptablePassphrase(const std::string& passphrase) {
    if (passphrase.empty() || passphrase.size() > 1024) return false;
    // The explicit length 3 keeps the NUL in the search set; without it the string would end
    // before the NUL.
    return passphrase.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

std::string VolumeEncryption::deriveKey(const std::string& passphrase, const std::string& volumeUUID) {
    const std::string salt = "moorwick-host-volume:" + volumeUUID;
    std::string key(keyBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          derivationRounds, EVP_sha256(), keyBytes,
                          reinterpret_cast<unsigned char*>(key.data())) != 1)
        throw HostError(HostErrorCode::systemFailure, "key derivation failed");
    return key;
}

std::string VolumeEncryption::addKey(int fsRootFd, const std::string& key) {
    // The key bytes follow the struct in its trailing raw array, hence one buffer for both. It
    // starts zeroed, as the kernel requires of the reserved fields.
    std::vector<unsigned char> buffer(sizeof(fscrypt_add_key_arg) + key.size());
    auto* arg = reinterpret_cast<fscrypt_add_key_arg*>(buffer.data());
    arg->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    arg->raw_size = static_cast<__u32>(key.size());
    std::memcpy(arg->raw, key.data(), key.size());
    int rc = ::ioctl(fsRootFd, FS_IOC_ADD_ENCRYPTION_KEY, arg);
    // Saved at once, because the calls before the throw may change errno. The buffer is wiped
    // before the check so that a failed ioctl leaves no key in it either.
    int err = errno;
    std::string identifier = toHex(arg->key_spec.u.identifier, FSCRYPT_KEY_IDENTIFIER_SIZE);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (rc != 0) throw systemFailure("cannot add the volume key", err);
    return identifier;
}

void VolumeEncryption::removeKey(int fsRootFd, const std::string& keyIdentifier) {
    fscrypt_remove_key_arg arg{};
    arg.key_spec = specifierFor(keyIdentifier);
    // ENOKEY means the key is already gone, so removing it twice succeeds.
    if (::ioctl(fsRootFd, FS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS, &arg) != 0 && errno != ENOKEY)
        throw systemFailure("cannot remove the volume key", errno);
}

bool VolumeEncryption::keyPresent(int fsRootFd, const std::string& keyIdentifier) {
    fscrypt_get_key_status_arg arg{};
    arg.key_spec = specifierFor(keyIdentifier);
    if (::ioctl(fsRootFd, FS_IOC_GET_ENCRYPTION_KEY_STATUS, &arg) != 0) return false;
    // A key whose removal is incomplete, with files still open, has another status and counts as
    // absent.
    return arg.status == FSCRYPT_KEY_STATUS_PRESENT;
}

void VolumeEncryption::encryptFolder(int folderFd, const std::string& keyIdentifier) {
    fscrypt_policy_v2 policy{};
    policy.version = FSCRYPT_POLICY_V2;
    policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
    policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
    policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
    if (!fromHex(keyIdentifier, policy.master_key_identifier, FSCRYPT_KEY_IDENTIFIER_SIZE))
        throw HostError(HostErrorCode::invalidRequest, "malformed key identifier");
    // Repeating the call with the same policy succeeds; a folder that already has a different one
    // is refused by the kernel.
    if (::ioctl(folderFd, FS_IOC_SET_ENCRYPTION_POLICY, &policy) != 0)
        throw systemFailure("cannot encrypt the volume's folder", errno);
}

}  // namespace moorwick::host

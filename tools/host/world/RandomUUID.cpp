/*
 * Fills 16 bytes from OpenSSL's generator, fixes the version and variant bits and prints them as
 * hex, throwing HostError when the generator fails.
 */
#include "tools/host/world/RandomUUID.hpp"

#include "tools/host/client/HostError.hpp"

#include <cstdio>
#include <openssl/rand.h>

namespace moorwick::host {

std::string randomUUID() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof(b)) != 1) throw HostError(HostErrorCode::systemFailure, "no random bytes for a UUID");
    // Only the top bits change: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace moorwick::host

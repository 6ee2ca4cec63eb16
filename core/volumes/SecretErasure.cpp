/*
 * Zeroes the bytes first, because clear() resets the size the overwrite needs.
 */
#include "core/volumes/SecretErasure.hpp"

#include <string.h>

namespace moorwick {

void eraseSecret(std::string& secret) {
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace moorwick

#include "platform/portable/Sha256.hpp"

#include <algorithm>
#include <openssl/evp.h>

#include <stdexcept>

namespace moorwick {

namespace {

// The algorithm looked up once for the process. Handing the library its
// built-in name instead makes it look the algorithm up again on every start
// of a hash, under a lock all hashing threads share: with a hash per small
// file, that lookup cost more than the hashing and put the copy's threads to
// sleep on one another.
const EVP_MD* sha256Algorithm() {
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, sha256Algorithm(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(const void* bytes, size_t length) { EVP_DigestUpdate(state_->ctx, bytes, length); }

void Sha256::updateWithZeros(int64_t length) {
    static const std::array<uint8_t, 1 << 16> zeros{};
    while (length > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(zeros.size())));
        update(zeros.data(), n);
        length -= static_cast<int64_t>(n);
    }
}

Sha256::Digest Sha256::finish() {
    Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, d.data(), &len);
    EVP_DigestInit_ex(state_->ctx, sha256Algorithm(), nullptr);
    return d;
}

Sha256::Digest Sha256::digest(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string Sha256::digestBytes(std::string_view bytes) {
    const Digest d = digest(bytes);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string Sha256::toHex(const Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t b : d) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string Sha256::hex(std::string_view bytes) { return toHex(digest(bytes)); }

}  // namespace moorwick

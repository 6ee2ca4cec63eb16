#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace moorwick {

// Incremental SHA-256.
class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* bytes, size_t length);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Feeds `length` zero bytes: what a hole of a sparse file reads as.
    void updateWithZeros(int64_t length);
    Digest finish();

    static Digest digest(std::string_view bytes);
    // The 32 digest bytes as a string, for comparing and storing as data.
    static std::string digestBytes(std::string_view bytes);
    static std::string hex(std::string_view bytes);
    static std::string toHex(const Digest& d);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace moorwick

// SHA-256 and random bytes on BCrypt (Cryptography API: Next Generation).
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace korvante::platform {

namespace {

// The system's SHA-256 provider, opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE sha256Provider() {
    // Initialized once, on the first call; the language guarantees that concurrent first calls
    // wait for that single initialization, so every hash shares one provider handle.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        return opened;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;

    // A new State already holds a hash object, so update() can be called straight after
    // construction.
    State() { reset(); }
    ~State() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
    }
    // Destroying any current object before creating the next lets finish() reuse the same State
    // for a new digest.
    void reset() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
        hash = nullptr;
        ::BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    while (!data.empty()) {
        // BCryptHashData takes a ULONG length (at most 4294967295 on Windows), so a larger view is
        // hashed in pieces; a 5 GiB view goes in as 4294967295 bytes, then the remainder.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(data.size(), ULONG_MAX));
        ::BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), piece, 0);
        data.remove_prefix(piece);
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    // A finished hash object cannot take more data, so a fresh one is made: the next update()
    // starts a new digest.
    state_->reset();
    return digest;
}

Result<std::string> randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        // BCryptGenRandom also takes a ULONG length, so large requests are filled piece by piece,
        // each piece starting where the last one ended.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(count - filled, ULONG_MAX));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data() + filled), piece,
                                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A negative NTSTATUS has error severity; the bytes filled so far are discarded.
        if (status < 0) return Error("random: BCryptGenRandom failed (status " + std::to_string(status) + ")");
        filled += piece;
    }
    return bytes;
}

}  // namespace korvante::platform

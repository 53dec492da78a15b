#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <sodium.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace twk {

// Starts every signed message, so that a release signature cannot be taken
// for a signature over anything else made with the same key.
inline constexpr std::string_view k_signature_context = "twk-release";

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// What a release signature covers: context, version and lower-case digest.
std::string signed_message(std::string_view version, std::string_view sha256);

// Standard Base64 with its closing "=" characters; anything else (missing
// padding, the URL-safe alphabet, blanks, stray bits) is refused.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text);
std::string encode_base64(std::span<const unsigned char> bytes);

// A 32-byte Ed25519 public key that is a valid point of the main subgroup.
std::optional<PublicKey> decode_public_key(std::string_view base64);

// Exactly 64 bytes of standard Base64.
std::optional<Signature> decode_signature(std::string_view base64);

bool verify_signature(const PublicKey& key, std::string_view message, const Signature& signature);

// The SHA-256 digest as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The same digest of bytes that arrive piece by piece.
class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // Ends the digest: call once.
    std::string hex();

private:
    crypto_hash_sha256_state m_state;
};

// False when libsodium cannot start (no usable random source); nothing in
// this file works then.
bool crypto_ready();

} // namespace twk

/*
 * Wraps libsodium for release checks: Base64 in both directions, decoding of Ed25519 keys and
 * signatures, signature verification and SHA-256. A check builds the covered text with
 * signed_message, decodes key and signature into fixed-size arrays and passes all three to
 * verify_signature. Functions that test crypto_ready() report failure through an empty result or
 * false when the library cannot start.
 */
#include "updater/release_signature.hpp"

#include <sodium.h>

namespace twk {

bool crypto_ready() {
    // The static runs sodium_init once, even with several threads calling. The library returns 1
    // when it was already initialized, so any result from 0 up counts as ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string signed_message(std::string_view version, std::string_view sha256) {
    // Version "1.2.0" gives "twk-release|1.2.0|" followed by the digest. Signer and verifier must
    // build the same bytes, so changing the layout invalidates existing signatures.
    std::string message(k_signature_context);
    message += '|';
    message += version;
    message += '|';
    message += sha256;
    return message;
}

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    if (!crypto_ready()) {
        return std::nullopt;
    }
    // Four characters hold three bytes, so 8 characters get room for 9. The extra 3 cover an
    // incomplete last group and keep the buffer non-empty; resize() below trims it to the decoded
    // length.
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // With no end pointer asked for, text left over after the padding fails.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

std::string encode_base64(std::span<const unsigned char> bytes) {
    if (!crypto_ready()) {
        return {};
    }
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes the closing zero byte, which is dropped here: 3 bytes need 5
    // places and leave 4 characters.
    text.resize(text.size() - 1);
    return text;
}

namespace {

template <std::size_t N>
std::optional<std::array<unsigned char, N>> decode_exactly(std::string_view base64) {
    auto bytes = decode_base64(base64);
    // The exact length must be settled before the copy, which writes as many bytes as were decoded
    // into an array of N.
    if (!bytes || bytes->size() != N) {
        return std::nullopt;
    }
    std::array<unsigned char, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

} // namespace

std::optional<PublicKey> decode_public_key(std::string_view base64) {
    auto key = decode_exactly<crypto_sign_PUBLICKEYBYTES>(base64);
    // Having 32 bytes is not enough, since not every such value encodes a valid curve point.
    if (!key || crypto_core_ed25519_is_valid_point(key->data()) != 1) {
        return std::nullopt;
    }
    return key;
}

std::optional<Signature> decode_signature(std::string_view base64) {
    return decode_exactly<crypto_sign_BYTES>(base64);
}

bool verify_signature(const PublicKey& key, std::string_view message, const Signature& signature) {
    // libsodium returns 0 for a valid signature. False therefore means either a mismatch or a
    // library that could not start.
    return crypto_ready() &&
           crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

Sha256::Sha256() {
    crypto_hash_sha256_init(&m_state);
}

void Sha256::update(std::string_view bytes) {
    crypto_hash_sha256_update(&m_state, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
}

std::string Sha256::hex() {
    if (!crypto_ready()) {
        return {};
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    // Finalizing uses up the state, so the object cannot continue the digest afterwards.
    crypto_hash_sha256_final(&m_state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex);
}

} // namespace twk

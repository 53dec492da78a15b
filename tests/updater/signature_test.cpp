// Release signatures: Ed25519 against the RFC 8032 vectors, strict Base64,
// the public key's checks and the SHA-256 digest.

#include "updater/release_signature.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace twk {
namespace {

// Feeds the updater's signature, Base64 and digest functions fixed inputs whose answers are known
// beforehand. The vectors are kept as hex text: from_hex turns them into bytes, and encode_base64
// makes the text that decode_public_key and decode_signature take, so the vector tests depend on
// the encoder as well. The two parameterised suites run their bodies once per table row, and the
// plain tests build bad keys and signatures by altering the first vector. The fixtures hold no
// state, so the tests need no order.
std::vector<unsigned char> from_hex(std::string_view hex) {
    std::vector<unsigned char> out(hex.size() / 2);
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, sodium_hex2bin fails unless it can parse
    // the whole text. An odd digit, which the halved size above drops, is therefore caught too,
    // while empty text passes with length 0, as the first vector's message needs.
    if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr) !=
            0 ||
        length != out.size()) {
        ADD_FAILURE() << "bad hex in the test";
    }
    return out;
}

std::string as_text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// RFC 8032, section 7.1: secret key, public key, message, signature.
struct Vector {
    const char* name;
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
};

constexpr Vector k_rfc8032[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
    {"sha_abc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0303dca179c138ac17ad9bef1177331a704"},
};

class Rfc8032 : public ::testing::TestWithParam<Vector> {};

TEST_P(Rfc8032, KnownSignatureVerifiesAndAnyChangeFails) {
    const Vector& v = GetParam();
    const auto public_bytes = from_hex(v.public_key);
    const auto key = decode_public_key(encode_base64(public_bytes));
    ASSERT_TRUE(key.has_value());
    const auto sig_bytes = from_hex(v.signature);
    const auto signature = decode_signature(encode_base64(sig_bytes));
    ASSERT_TRUE(signature.has_value());
    const std::string message = as_text(from_hex(v.message));

    // Without this positive check the refusals below would also hold for a verifier that rejects
    // everything.
    EXPECT_TRUE(verify_signature(*key, message, *signature));

    Signature flipped = *signature;
    // An Ed25519 signature is a 32-byte R followed by a 32-byte S, so byte 10 changes one bit of
    // R.
    flipped[10] ^= 0x01;
    EXPECT_FALSE(verify_signature(*key, message, flipped));
    EXPECT_FALSE(verify_signature(*key, message + "x", *signature));
    // Another vector's key.
    const Vector& other =
        std::string_view(v.name) == k_rfc8032[0].name ? k_rfc8032[1] : k_rfc8032[0];
    // The row test1 borrows the key of test2 and the other rows borrow that of test1, so the key
    // here is a valid one but never the signer's.
    const auto other_key = decode_public_key(encode_base64(from_hex(other.public_key)));
    ASSERT_TRUE(other_key.has_value());
    EXPECT_FALSE(verify_signature(*other_key, message, *signature));
}

TEST_P(Rfc8032, SecretKeyGivesThePublicKey) {
    const Vector& v = GetParam();
    ASSERT_TRUE(crypto_ready());
    unsigned char pk[32];
    // libsodium's secret key is 64 bytes, the seed followed by the public key; the table's secret
    // is the 32-byte seed alone.
    unsigned char sk[64];
    crypto_sign_seed_keypair(pk, sk, from_hex(v.secret).data());
    EXPECT_EQ(std::vector<unsigned char>(pk, pk + 32), from_hex(v.public_key));
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc8032, ::testing::ValuesIn(k_rfc8032),
                         [](const auto& info) { return std::string(info.param.name); });

struct Base64Case {
    const char* text;
    // std::nullopt means the text must be refused, which is different from the empty string that
    // empty text decodes to.
    std::optional<std::string> decoded;
};

void PrintTo(const Base64Case& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class StrictBase64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(StrictBase64, DecodesOnlyPaddedStandardText) {
    const auto bytes = decode_base64(GetParam().text);
    if (!GetParam().decoded) {
        EXPECT_FALSE(bytes.has_value());
        return;
    }
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(as_text(*bytes), *GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictBase64,
    ::testing::Values(Base64Case{"QUJD", "ABC"}, Base64Case{"QUI=", "AB"}, Base64Case{"QQ==", "A"},
                      Base64Case{"", ""}, Base64Case{"+/8=", "\xfb\xff"},
                      // Missing closing "=", one too many, or only one of two.
                      Base64Case{"QUI", std::nullopt}, Base64Case{"QQ", std::nullopt},
                      Base64Case{"QQ=", std::nullopt}, Base64Case{"QUI==", std::nullopt},
                      // Bits left over after the last byte.
                      Base64Case{"QUJ=", std::nullopt}, Base64Case{"QR==", std::nullopt},
                      // The URL-safe alphabet, blanks, line breaks, trailing text.
                      Base64Case{"-_8=", std::nullopt}, Base64Case{"QU I=", std::nullopt},
                      Base64Case{"QUI=\n", std::nullopt}, Base64Case{" QUI=", std::nullopt},
                      Base64Case{"QUI=QUI=", std::nullopt}, Base64Case{"====", std::nullopt}));

TEST(PublicKey, MustBe32BytesOfAValidPoint) {
    const auto good = from_hex(k_rfc8032[0].public_key);
    EXPECT_TRUE(decode_public_key(encode_base64(good)).has_value());

    std::string padless = encode_base64(good);
    // The 32-byte key ends in a single "=", so this drops the padding and none of the key's bits.
    padless.pop_back();
    EXPECT_FALSE(decode_public_key(padless).has_value());

    // 31, 32 and 33 bytes all encode to 44 characters, so the text's length cannot tell these keys
    // apart; the decoded size must.
    std::vector<unsigned char> short_key(good.begin(), good.end() - 1);
    EXPECT_FALSE(decode_public_key(encode_base64(short_key)).has_value());
    std::vector<unsigned char> long_key = good;
    long_key.push_back(0);
    EXPECT_FALSE(decode_public_key(encode_base64(long_key)).has_value());

    // Small-order points: the identity and the all-zero encoding.
    std::vector<unsigned char> identity(32, 0);
    // An encoded point holds its y coordinate with the lowest byte first, so this is y = 1, the
    // neutral element.
    identity[0] = 1;
    EXPECT_FALSE(decode_public_key(encode_base64(identity)).has_value());
    EXPECT_FALSE(decode_public_key(encode_base64(std::vector<unsigned char>(32, 0))).has_value());
}

TEST(SignatureText, MustDecodeToExactly64Bytes) {
    const auto sig = from_hex(k_rfc8032[0].signature);
    EXPECT_TRUE(decode_signature(encode_base64(sig)).has_value());
    EXPECT_FALSE(decode_signature(encode_base64(std::span(sig).first(63))).has_value());
    auto longer = sig;
    // 65 bytes encode to 88 characters, just as 64 do, and differ only in having one "=" instead
    // of two.
    longer.push_back(7);
    EXPECT_FALSE(decode_signature(encode_base64(longer)).has_value());
    std::string text = encode_base64(sig);
    ASSERT_EQ(text.size(), 88u);
    EXPECT_EQ(text.substr(86), "==");
    EXPECT_FALSE(decode_signature(text.substr(0, 86)).has_value());
    EXPECT_FALSE(decode_signature(text.substr(0, 87)).has_value());
}

TEST(Digest, Sha256IsLowerCaseHex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SignedMessage, IsContextVersionAndDigest) {
    EXPECT_EQ(k_signature_context.size(), 11u);
    // The version goes in as written, with its v, so the signer and the checker must use the same
    // spelling.
    EXPECT_EQ(signed_message("v1.0.2", "ab12"), "twk-release|v1.0.2|ab12");
}

} // namespace
} // namespace twk

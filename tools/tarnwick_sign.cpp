// The release side of the self-updater: makes the release key pair and
// writes signed update manifests. The private key stays in a file of the
// publisher's, never in the repository.

#include "updater/installer.hpp"
#include "updater/release_signature.hpp"
#include "util/files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* k_usage =
    "usage:\n"
    "  tarnwick-sign keygen KEY_FILE\n"
    "      makes a key pair: writes the private key to KEY_FILE (a new file,\n"
    "      mode 0600) and prints the public key for TWK_RELEASE_KEY\n"
    "  tarnwick-sign public KEY_FILE\n"
    "      prints the public key of KEY_FILE\n"
    "  tarnwick-sign manifest KEY_FILE --version TEXT --url HTTPS_URL --installer PATH\n"
    "                         [--notes TEXT]\n"
    "      prints the signed manifest for the installer at PATH\n";

// Returns the exit code for a wrong command line, 2, so that callers can return it directly; fail
// does the same with 1 for work that went wrong.
int usage() {
    std::fputs(k_usage, stderr);
    return 2;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "tarnwick-sign: %s\n", text.c_str());
    return 1;
}

// The secret half in the form libsodium signs with; wiped when it goes.
struct KeyPair {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    // Leaves both arrays unset, so a pair must be filled by crypto_sign_seed_keypair before it is
    // used.
    KeyPair() = default;
    // No copies, so the secret half has just one place to be wiped.
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;
    // sodium_memzero and not memset, which the compiler may drop for memory that is about to go
    // away.
    ~KeyPair() { sodium_memzero(secret_key, sizeof secret_key); }
};

std::string public_text(const KeyPair& keys) {
    return twk::encode_base64(keys.public_key);
}

// The key file holds the 32-byte seed in standard Base64 on one line.
bool read_key_file(const char* path, KeyPair& keys, std::string& problem) {
    // Any permission bit for group or others triggers the warning: 0640 leaves 040 after the mask,
    // 0600 leaves 0. It doesn't stop the command, and a failing stat is left for read_file to
    // report.
    struct stat st {};
    if (::stat(path, &st) == 0 && (st.st_mode & 0077) != 0) {
        std::fprintf(stderr, "tarnwick-sign: warning: %s can be read by others\n", path);
    }
    auto text = twk::read_file(path);
    if (!text) {
        problem = std::string(path) + ": " + text.error();
        return false;
    }
    // keygen ends the line with a line feed, and an editor may add a carriage return; both must go
    // before decoding.
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
        text->pop_back();
    }
    auto seed = twk::decode_base64(*text);
    // Wiped before the result is checked, so the early return below leaves no key text behind
    // either.
    sodium_memzero(text->data(), text->size());
    if (!seed || seed->size() != crypto_sign_SEEDBYTES) {
        problem = std::string(path) + ": not a private key written by tarnwick-sign keygen";
        return false;
    }
    // Both halves follow from the seed alone, which is why the file needs to hold nothing else.
    crypto_sign_seed_keypair(keys.public_key, keys.secret_key, seed->data());
    sodium_memzero(seed->data(), seed->size());
    return true;
}

// The public key is printed only after the private one is on disk, so a printed key always has its
// file.
int keygen(const char* path) {
    unsigned char seed[crypto_sign_SEEDBYTES];
    randombytes_buf(seed, sizeof seed);
    KeyPair keys;
    crypto_sign_seed_keypair(keys.public_key, keys.secret_key, seed);
    std::string line = twk::encode_base64(seed);
    sodium_memzero(seed, sizeof seed);

    // O_EXCL makes an existing file an error, so an earlier key is never overwritten, and the mode
    // keeps the new file to its owner from the start.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        sodium_memzero(line.data(), line.size());
        return fail(std::string(path) + ": " + twk::system_error_text(errno));
    }
    // A short write counts as a failure, and fsync brings out disk errors that write itself may
    // not report.
    const bool written =
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
        ::write(fd, "\n", 1) == 1 && ::fsync(fd) == 0;
    sodium_memzero(line.data(), line.size());
    // close comes first in the condition so that it runs even when writing failed. Either failure
    // removes the file, which also lets keygen be run again with the same path.
    if (::close(fd) != 0 || !written) {
        ::unlink(path);
        return fail(std::string(path) + ": could not write the key");
    }
    std::printf("%s\n", public_text(keys).c_str());
    return 0;
}

int print_public(const char* path) {
    KeyPair keys;
    std::string problem;
    if (!read_key_file(path, keys, problem)) {
        return fail(problem);
    }
    std::printf("%s\n", public_text(keys).c_str());
    return 0;
}

// argv starts at the first option after KEY_FILE, and options come strictly in pairs of name and
// value, so an odd one out gives the usage text.
int manifest(const char* path, int argc, char** argv) {
    std::string version;
    std::string url;
    std::string installer;
    std::string notes;
    // Kept apart from the text so that an empty version counts as given and goes on to the version
    // check below, while an empty url or installer counts as missing.
    bool have_version = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const char* value = argv[++i];
        if (arg == "--version") {
            version = value;
            have_version = true;
        } else if (arg == "--url") {
            url = value;
        } else if (arg == "--installer") {
            installer = value;
        } else if (arg == "--notes") {
            notes = value;
        } else {
            return usage();
        }
    }
    if (!have_version || url.empty() || installer.empty()) {
        return usage();
    }
    // The program refuses these; a manifest it would refuse helps no one.
    if (!url.starts_with("https://")) {
        return fail("the url must begin with https://");
    }
    if (!twk::is_file_name_safe_version(version)) {
        return fail("the version must hold no \"/\"");
    }
    // The key is read only after the options have passed, so a mistyped command never loads it.
    KeyPair keys;
    std::string problem;
    if (!read_key_file(path, keys, problem)) {
        return fail(problem);
    }
    auto bytes = twk::read_file(installer);
    if (!bytes) {
        return fail(installer + ": " + bytes.error());
    }
    // The signed message is made of the version and the installer's digest, so a change to either
    // needs a new signature. The url and the notes are not part of it.
    const std::string digest = twk::sha256_hex(*bytes);
    const std::string message = twk::signed_message(version, digest);
    unsigned char signature[crypto_sign_BYTES];
    // The length pointer may be null because a detached signature always has crypto_sign_BYTES
    // bytes.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), keys.secret_key);

    nlohmann::json out = nlohmann::json::object();
    out["version"] = version;
    out["url"] = url;
    out["sha256"] = digest;
    out["sig"] = twk::encode_base64(signature);
    out["notes"] = notes;
    // Invalid UTF-8, for instance in the notes, is printed as replacement characters; the default
    // handler would throw instead.
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    // Comes before any command, since all three use libsodium.
    if (!twk::crypto_ready()) {
        return fail("libsodium could not start");
    }
    const std::string_view command = argv[1];
    if (command == "keygen" && argc == 3) {
        return keygen(argv[2]);
    }
    if (command == "public" && argc == 3) {
        return print_public(argv[2]);
    }
    // Takes any number of arguments because manifest checks its own options; with none, argc - 3
    // is 0 and the missing fields lead to the usage text.
    if (command == "manifest") {
        return manifest(argv[2], argc - 3, argv + 3);
    }
    return usage();
}

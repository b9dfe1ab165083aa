// The release keys: a key pair, its ID, the public key file, and the secret
// key file (mode 0600, wiped from memory after use).
#include "image/Release.h"

#include "base/JsonFields.h"
#include "image/ImageChecksum.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace j45x {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Handed to ReadReleaseFile as the most it may read; the text written below, with 128 digits of
// secret key and 64 of public key, fits well within it.
constexpr size_t kKeyFileLimit = 4096;

std::string HexOf(const std::string& bytes) {
    return HexText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

// A negative sodium_init is the failure; it returns 1 when the library is already initialised,
// which is fine here. On failure publicKey keeps its old value.
bool GenerateReleaseKey(std::string& publicKey, ReleaseSecretKey& secret) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    if (sodium_init() < 0 || crypto_sign_keypair(pk, secret.bytes.data()) != 0) return false;
    publicKey.assign(reinterpret_cast<char*>(pk), sizeof pk);
    return true;
}

// Hashes the 32 raw bytes, so a key in its hexadecimal form must be decoded first or it gets
// another ID.
std::string ReleaseKeyId(const std::string& publicKey) { return Sha256Hex(publicKey).substr(0, 16); }

std::string PublicKeyFileText(const std::string& name, const std::string& publicKey) {
    OrderedJson j = {{"name", name}, {"public_key", HexOf(publicKey)}, {"key_id", ReleaseKeyId(publicKey)}};
    return j.dump(2) + "\n";
}

bool WriteSecretKeyFile(const std::string& path, const std::string& publicKey, const ReleaseSecretKey& secret,
                        std::string& error) {
    std::string secretHex = HexText(secret.bytes.data(), secret.bytes.size());
    OrderedJson j = {{"kind", kSecretKeyKind},
                     {"warning", "This secret key signs releases. It never belongs on a station."},
                     {"key_id", ReleaseKeyId(publicKey)},
                     {"public_key", HexOf(publicKey)},
                     {"secret_key", secretHex}};
    std::string text = j.dump(2) + "\n";
    // The result is kept and looked at only after the wiping below, so a refused or failed write
    // wipes these buffers as well.
    const bool ok = platform::CreatePrivateFile(path, text);
    sodium_memzero(secretHex.data(), secretHex.size());
    sodium_memzero(text.data(), text.size());
    // Wiping leaves the length of secretHex as it was, so its size still gives the length of the
    // copy inside the JSON value.
    sodium_memzero(j["secret_key"].get_ref<std::string&>().data(), secretHex.size());
    if (!ok) error = path + " could not be created (it must not exist yet)";
    return ok;
}

bool ReadSecretKeyFile(const std::string& path, std::string& publicKey, ReleaseSecretKey& secret,
                       std::string& error) {
    std::string text, why;
    if (!ReadReleaseFile(path, kKeyFileLimit, text, why)) {
        error = "The key " + path + ": " + why;
        return false;
    }
    // Without exceptions a malformed text gives a discarded value, which is no object; is_object
    // must therefore be asked first, since value() throws on anything else.
    Json doc = Json::parse(text, nullptr, false);
    sodium_memzero(text.data(), text.size());
    bool ok = doc.is_object() && doc.value("kind", "") == kSecretKeyKind && doc.contains("secret_key") &&
              doc["secret_key"].is_string();
    if (ok) {
        std::string& hex = doc["secret_key"].get_ref<std::string&>();
        ok = FromHexText(hex, secret.bytes.data(), secret.bytes.size());
        // Wiped whether or not the digits could be decoded.
        sodium_memzero(hex.data(), hex.size());
    }
    if (ok) {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        // The public key is derived from the secret key; the file's own public_key and key_id
        // entries are not consulted.
        ok = crypto_sign_ed25519_sk_to_pk(pk, secret.bytes.data()) == 0;
        publicKey.assign(reinterpret_cast<char*>(pk), sizeof pk);
    }
    if (!ok) error = "The key " + path + " is not a release secret key file";
    return ok;
}

// The signature covers these exact bytes, so the same string must be installed: composing the
// manifest again with one space changed would no longer verify. The length argument is null
// because an Ed25519 signature is always 64 bytes.
std::string SignManifest(const std::string& manifestBytes, const ReleaseSecretKey& secret) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifestBytes.data()),
                         manifestBytes.size(), secret.bytes.data());
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

}  // namespace j45x

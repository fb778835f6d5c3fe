// Key pairs and signatures: RSA keys made from the system's random source, exported as PKCS #1
// (private) and SubjectPublicKeyInfo (public) DER, and RSA-PSS signatures (salt 64) over the
// mixed hash, whose descriptor the archive library registers.
#include <tomcrypt.h>

#include "archive/signature.h"
#include "tools/bundle_writer.h"
#include "tools/output_file.h"

namespace bundlekit {
namespace {

// A libtomcrypt key that is freed with its scope.
struct RsaKeyGuard {
  rsa_key key{};
  // Set only after an import or key generation succeeded, because rsa_free must not run on a key
  // that was not set up.
  bool loaded = false;
  ~RsaKeyGuard() {
    if (loaded) rsa_free(&key);
  }
};

// Reads the system's random source (/dev/urandom) on every call; it keeps no state of its own.
int SystemPrng() {
  // Registers the generator on first use and then finds it by name. The result is an index into
  // libtomcrypt's table, or -1 when registration failed.
  if (find_prng("sprng") < 0 && register_prng(&sprng_desc) < 0) return -1;
  return find_prng("sprng");
}

std::string CryptError(const std::string& what, int status) {
  return what + ": " + error_to_string(status);
}

bool ImportPrivateKey(std::span<const uint8_t> der, RsaKeyGuard& guard, std::string* error) {
  // libtomcrypt's RSA calls need a math provider in place, so this comes before any of them.
  UseTomMath();
  int status = rsa_import(der.data(), der.size(), &guard.key);
  if (status != CRYPT_OK) return Fail(error, CryptError("not an RSA private key", status));
  // Set before the type check: rsa_import accepts public keys too, and one refused below still has
  // to be freed.
  guard.loaded = true;
  if (guard.key.type != PK_PRIVATE) return Fail(error, "not an RSA private key (a public key)");
  return true;
}

// `which` selects the half and its encoding: PK_PRIVATE for the private key, PK_PUBLIC | PK_STD
// for the public one. `size` goes in as the room available and comes back as the length used; a
// key that does not fit is an error, not a shortened result.
std::optional<Bytes> Export(rsa_key& key, int which, std::string* error) {
  Bytes der(16384);
  unsigned long size = der.size();
  int status = rsa_export(der.data(), &size, which, &key);
  if (status != CRYPT_OK) {
    Fail(error, CryptError("cannot export the key", status));
    return std::nullopt;
  }
  der.resize(size);
  return der;
}

}  // namespace

std::optional<KeyPair> GenerateKeyPair(int bits, std::string* error) {
  // The size is passed on in bytes, 3072 bits as 384, so a remainder would be lost without the
  // check for a multiple of 8.
  if (bits < kMinKeyBits || bits > kMaxKeyBits || bits % 8 != 0) {
    Fail(error, "key size must be a multiple of 8 from " + std::to_string(kMinKeyBits) + " to " +
                    std::to_string(kMaxKeyBits) + " bits, not " + std::to_string(bits));
    return std::nullopt;
  }
  UseTomMath();
  int prng = SystemPrng();
  if (prng < 0) {
    Fail(error, "no system random source");
    return std::nullopt;
  }
  RsaKeyGuard guard;
  // The null generator state is fine here because sprng ignores its state argument.
  int status = rsa_make_key(nullptr, prng, bits / 8, 65537, &guard.key);
  if (status != CRYPT_OK) {
    Fail(error, CryptError("cannot make the key", status));
    return std::nullopt;
  }
  guard.loaded = true;
  std::optional<Bytes> privateDer = Export(guard.key, PK_PRIVATE, error);
  std::optional<Bytes> publicDer = Export(guard.key, PK_PUBLIC | PK_STD, error);
  if (!privateDer || !publicDer) return std::nullopt;
  return KeyPair{std::move(*privateDer), std::move(*publicDer)};
}

// Fails for anything but an RSA private key, so ReadPrivateKeyFile also uses it as its check.
std::optional<Bytes> PublicKeyOf(std::span<const uint8_t> privateKeyDer, std::string* error) {
  RsaKeyGuard guard;
  if (!ImportPrivateKey(privateKeyDer, guard, error)) return std::nullopt;
  return Export(guard.key, PK_PUBLIC | PK_STD, error);
}

std::optional<Bytes> ReadPrivateKeyFile(const std::string& path, std::string* error) {
  // The reason is collected apart, so that it can be put behind a prefix even when the caller
  // passed no `error`.
  std::string why;
  std::optional<Bytes> der = ReadWholeFile(path, &why);
  if (!der) {
    Fail(error, "cannot read the private key: " + why);
    return std::nullopt;
  }
  // Only success matters here; the derived public key is dropped and the file's own bytes are
  // returned. They must be binary DER, unlike the hex text of a public key file.
  if (!PublicKeyOf(*der, &why)) {
    Fail(error, path + ": " + why);
    return std::nullopt;
  }
  return der;
}

std::optional<Bytes> ReadPublicKeyFile(const std::string& path, std::string* error) {
  std::string why;
  std::optional<Bytes> text = ReadWholeFile(path, &why);
  if (!text) {
    Fail(error, "cannot read the public key: " + why);
    return std::nullopt;
  }
  std::optional<Bytes> der =
      FromHex(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  // An empty or blank file decodes successfully to no bytes, so it needs a test of its own.
  if (!der || der->empty()) {
    Fail(error, path + ": not a public key file (hex text of a DER key expected)");
    return std::nullopt;
  }
  UseTomMath();
  PublicKey key = LoadPublicKey(*der);
  // The type check refuses a file that holds a private key.
  if (!key || key->type != PK_PUBLIC) {
    Fail(error, path + ": not an RSA public key");
    return std::nullopt;
  }
  // Exporting again gives callers one encoding, whichever accepted form the file held. The null
  // `error` leaves the message to the next line, which adds the path.
  std::optional<Bytes> spki = Export(*key, PK_PUBLIC | PK_STD, nullptr);
  if (!spki) Fail(error, path + ": the public key cannot be exported");
  return spki;
}

// ReadPublicKeyFile reads this text back; the line feed is trimmed there.
std::string PublicKeyFileText(std::span<const uint8_t> publicKeyDer) {
  return ToHex(publicKeyDer) + "\n";
}

std::optional<std::array<uint8_t, 64>> MixedHashOf(std::span<const uint8_t> data) {
  hash_state hash;
  if (!RegisterMixedHash(hash) || !MixedHashUpdate(hash, data)) return std::nullopt;
  return MixedHashFinish(hash);
}

std::optional<Bytes> SignDigest(std::span<const uint8_t> digest,
                                std::span<const uint8_t> privateKeyDer, std::string* error) {
  // Takes a finished digest, as MixedHashOf returns it, and not the data to be signed.
  if (digest.size() != kMixedDigestSize) {
    Fail(error, "the digest must be " + std::to_string(kMixedDigestSize) + " bytes");
    return std::nullopt;
  }
  RsaKeyGuard guard;
  if (!ImportPrivateKey(privateKeyDer, guard, error)) return std::nullopt;
  // Measures the modulus itself, since an imported key has not been through the size limits of
  // GenerateKeyPair.
  int modulusBits = ltc_mp.count_bits(guard.key.N);
  if (modulusBits < kMinKeyBits) {
    Fail(error, "the key is too small for the signature (" + std::to_string(modulusBits) +
                    " bits; at least " + std::to_string(kMinKeyBits) + ")");
    return std::nullopt;
  }
  // The state is not used for hashing. The call is made so that the hash is registered and
  // find_hash below can return its index.
  hash_state unused;
  if (!RegisterMixedHash(unused)) {
    Fail(error, "cannot register the mixed hash");
    return std::nullopt;
  }
  int prng = SystemPrng();
  int mixed = find_hash("mixed");
  if (prng < 0 || mixed < 0) {
    Fail(error, prng < 0 ? "no system random source" : "the mixed hash is not registered");
    return std::nullopt;
  }
  // An RSA signature is as long as the modulus in whole bytes: 384 for a 3072-bit key.
  Bytes signature(static_cast<std::size_t>(ltc_mp.unsigned_size(guard.key.N)));
  unsigned long size = signature.size();
  prng_state state{};
  // `prng` and `mixed` are table indices, so both lookups must have succeeded before this call.
  // The generator supplies the random salt, so signing the same digest twice gives different
  // signatures.
  int status =
      rsa_sign_hash_ex(digest.data(), digest.size(), signature.data(), &size, LTC_PKCS_1_PSS,
                       &state, prng, mixed, kSignatureSaltLength, &guard.key);
  if (status != CRYPT_OK) {
    Fail(error, CryptError("cannot sign", status));
    return std::nullopt;
  }
  signature.resize(size);
  return signature;
}

}  // namespace bundlekit

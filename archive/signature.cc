// The mixed hash and its Keccak-256 half, their libtomcrypt descriptors, public key import and
// RSA-PSS verification. The mixed state lives inside one libtomcrypt hash_state (the PSS and
// MGF1 code makes its own states through the descriptor): the SHA-256 state at the front, where
// libtomcrypt's sha256 functions keep it, and the Keccak state behind it.
// libtommath is the big-number provider; its descriptor is declared only with LTM_DESC.
#define LTM_DESC
#include "archive/signature.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

static_assert(std::endian::native == std::endian::little, "Keccak lanes are XORed as bytes");

namespace {

constexpr int kKeccakRateBytes = 136;  // 1088 bits; capacity 512
constexpr int kKeccakRateBits = kKeccakRateBytes * 8;
constexpr int kKeccakRateLanes = kKeccakRateBytes / 8;

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Keccak-f[1600]. Written lane by lane with the rho offsets and pi positions folded in, so the
// compiler keeps all 25 lanes in registers; the hash of every archive byte goes through here.
void KeccakF1600(uint64_t s[25]) {
  using std::rotl;
  for (int round = 0; round < 24; ++round) {
    // theta
    uint64_t c0 = s[0] ^ s[5] ^ s[10] ^ s[15] ^ s[20];
    uint64_t c1 = s[1] ^ s[6] ^ s[11] ^ s[16] ^ s[21];
    uint64_t c2 = s[2] ^ s[7] ^ s[12] ^ s[17] ^ s[22];
    uint64_t c3 = s[3] ^ s[8] ^ s[13] ^ s[18] ^ s[23];
    uint64_t c4 = s[4] ^ s[9] ^ s[14] ^ s[19] ^ s[24];
    uint64_t d0 = c4 ^ rotl(c1, 1), d1 = c0 ^ rotl(c2, 1), d2 = c1 ^ rotl(c3, 1);
    uint64_t d3 = c2 ^ rotl(c4, 1), d4 = c3 ^ rotl(c0, 1);
    // rho and pi: b[y][2x+3y] = rotl(a[x][y], r[x][y]), lanes indexed x + 5y
    uint64_t b00 = s[0] ^ d0;
    uint64_t b10 = rotl(s[6] ^ d1, 44);
    uint64_t b20 = rotl(s[12] ^ d2, 43);
    uint64_t b30 = rotl(s[18] ^ d3, 21);
    uint64_t b40 = rotl(s[24] ^ d4, 14);
    uint64_t b01 = rotl(s[3] ^ d3, 28);
    uint64_t b11 = rotl(s[9] ^ d4, 20);
    uint64_t b21 = rotl(s[10] ^ d0, 3);
    uint64_t b31 = rotl(s[16] ^ d1, 45);
    uint64_t b41 = rotl(s[22] ^ d2, 61);
    uint64_t b02 = rotl(s[1] ^ d1, 1);
    uint64_t b12 = rotl(s[7] ^ d2, 6);
    uint64_t b22 = rotl(s[13] ^ d3, 25);
    uint64_t b32 = rotl(s[19] ^ d4, 8);
    uint64_t b42 = rotl(s[20] ^ d0, 18);
    uint64_t b03 = rotl(s[4] ^ d4, 27);
    uint64_t b13 = rotl(s[5] ^ d0, 36);
    uint64_t b23 = rotl(s[11] ^ d1, 10);
    uint64_t b33 = rotl(s[17] ^ d2, 15);
    uint64_t b43 = rotl(s[23] ^ d3, 56);
    uint64_t b04 = rotl(s[2] ^ d2, 62);
    uint64_t b14 = rotl(s[8] ^ d3, 55);
    uint64_t b24 = rotl(s[14] ^ d4, 39);
    uint64_t b34 = rotl(s[15] ^ d0, 41);
    uint64_t b44 = rotl(s[21] ^ d1, 2);
    // chi (row y holds b0y..b4y) and iota
    s[0] = b00 ^ (~b10 & b20) ^ kRoundConstants[round];
    s[1] = b10 ^ (~b20 & b30);
    s[2] = b20 ^ (~b30 & b40);
    s[3] = b30 ^ (~b40 & b00);
    s[4] = b40 ^ (~b00 & b10);
    s[5] = b01 ^ (~b11 & b21);
    s[6] = b11 ^ (~b21 & b31);
    s[7] = b21 ^ (~b31 & b41);
    s[8] = b31 ^ (~b41 & b01);
    s[9] = b41 ^ (~b01 & b11);
    s[10] = b02 ^ (~b12 & b22);
    s[11] = b12 ^ (~b22 & b32);
    s[12] = b22 ^ (~b32 & b42);
    s[13] = b32 ^ (~b42 & b02);
    s[14] = b42 ^ (~b02 & b12);
    s[15] = b03 ^ (~b13 & b23);
    s[16] = b13 ^ (~b23 & b33);
    s[17] = b23 ^ (~b33 & b43);
    s[18] = b33 ^ (~b43 & b03);
    s[19] = b43 ^ (~b03 & b13);
    s[20] = b04 ^ (~b14 & b24);
    s[21] = b14 ^ (~b24 & b34);
    s[22] = b24 ^ (~b34 & b44);
    s[23] = b34 ^ (~b44 & b04);
    s[24] = b44 ^ (~b04 & b14);
  }
}

void XorByte(uint64_t lanes[25], int position, uint8_t value) {
  lanes[position / 8] ^= uint64_t{value} << (8 * (position % 8));
}

// Where the Keccak half of the mixed state sits inside the hash_state.
constexpr std::size_t kMixedKeccakOffset = (sizeof(sha256_state) + 7) / 8 * 8;
static_assert(kMixedKeccakOffset + sizeof(Keccak256State) <= sizeof(hash_state),
              "the mixed state must fit into a libtomcrypt hash_state");
static_assert(sizeof(Keccak256State) <= sizeof(hash_state));

// The Keccak state is copied in and out rather than aliased: the union has no member of its type.
Keccak256State LoadKeccak(const hash_state* md, std::size_t offset) {
  Keccak256State state;
  std::memcpy(&state, reinterpret_cast<const unsigned char*>(md) + offset, sizeof state);
  return state;
}
void StoreKeccak(hash_state* md, std::size_t offset, const Keccak256State& state) {
  std::memcpy(reinterpret_cast<unsigned char*>(md) + offset, &state, sizeof state);
}

int KeccakDescriptorInit(hash_state* md) {
  Keccak256State state;
  Keccak256Init(state);
  StoreKeccak(md, 0, state);
  return CRYPT_OK;
}
int KeccakDescriptorProcess(hash_state* md, const unsigned char* in, unsigned long inlen) {
  Keccak256State state = LoadKeccak(md, 0);
  int result = Keccak256AbsorbBits(state, {in, inlen}, uint64_t{inlen} * 8);
  StoreKeccak(md, 0, state);
  return result;
}
int KeccakDescriptorDone(hash_state* md, unsigned char* out) {
  Keccak256State state = LoadKeccak(md, 0);
  int result = Keccak256Done(state, std::span<uint8_t, kKeccak256DigestSize>(out, kKeccak256DigestSize));
  StoreKeccak(md, 0, state);
  return result;
}

int MixedInit(hash_state* md) {
  sha256_init(md);
  Keccak256State state;
  Keccak256Init(state);
  StoreKeccak(md, kMixedKeccakOffset, state);
  return CRYPT_OK;
}
int MixedProcess(hash_state* md, const unsigned char* in, unsigned long inlen) {
  int shaResult = sha256_process(md, in, inlen);
  Keccak256State state = LoadKeccak(md, kMixedKeccakOffset);
  int keccakResult = Keccak256AbsorbBits(state, {in, inlen}, uint64_t{inlen} * 8);
  StoreKeccak(md, kMixedKeccakOffset, state);
  return shaResult != 0 ? shaResult : keccakResult;
}
int MixedDone(hash_state* md, unsigned char* out) {
  sha256_done(md, out);
  Keccak256State state = LoadKeccak(md, kMixedKeccakOffset);
  (void)Keccak256Done(state, std::span<uint8_t, kKeccak256DigestSize>(out + 32, kKeccak256DigestSize));
  StoreKeccak(md, kMixedKeccakOffset, state);
  return CRYPT_OK;
}

// Never destroyed: a failed check ends the process with exit() from a stage thread, and the
// key must not be freed under another extraction that is still verifying with it.
PublicKey& LoadedKeySlot() {
  static auto* key = new PublicKey();
  return *key;
}

}  // namespace

const ltc_hash_descriptor kMixedHashDescriptor = {
    "mixed", 20, 64, 64, {1, 3, 14, 3, 2, 52}, 6,
    &MixedInit, &MixedProcess, &MixedDone, nullptr, nullptr};

const ltc_hash_descriptor kKeccak256Descriptor = {
    "sha3_256", 21, 32, 64, {1, 3, 14, 3, 2, 53}, 6,
    &KeccakDescriptorInit, &KeccakDescriptorProcess, &KeccakDescriptorDone, nullptr, nullptr};

void Keccak256Init(Keccak256State& state) {
  std::memset(state.lanes, 0, sizeof state.lanes);
  state.bitCount = 0;
}

int Keccak256AbsorbBits(Keccak256State& state, std::span<const uint8_t> bytes,
                        uint64_t bitLength) {
  if (state.bitCount < 0 || state.bitCount % 8 != 0) return -1;
  std::size_t wholeBytes = static_cast<std::size_t>(bitLength / 8);
  int partialBits = static_cast<int>(bitLength % 8);
  std::size_t i = 0;
  while (i < wholeBytes) {
    int position = state.bitCount / 8;
    if (position == 0 && wholeBytes - i >= kKeccakRateBytes) {
      // Whole blocks: XOR lane by lane, the common case for file contents.
      for (int lane = 0; lane < kKeccakRateLanes; ++lane) {
        uint64_t value;
        std::memcpy(&value, bytes.data() + i + lane * 8, 8);
        state.lanes[lane] ^= value;
      }
      KeccakF1600(state.lanes);
      i += kKeccakRateBytes;
      continue;
    }
    std::size_t take = std::min<std::size_t>(wholeBytes - i, kKeccakRateBytes - position);
    for (std::size_t k = 0; k < take; ++k) XorByte(state.lanes, position + static_cast<int>(k), bytes[i + k]);
    i += take;
    state.bitCount += static_cast<int>(take) * 8;
    if (state.bitCount == kKeccakRateBits) {
      KeccakF1600(state.lanes);
      state.bitCount = 0;
    }
  }
  if (partialBits != 0) {
    uint8_t last = bytes[wholeBytes] & static_cast<uint8_t>((1u << partialBits) - 1);
    XorByte(state.lanes, state.bitCount / 8, last);
    state.bitCount += partialBits;
  }
  return 0;
}

int Keccak256Done(Keccak256State& state, std::span<uint8_t, kKeccak256DigestSize> out) {
  if (state.bitCount < 0) return -1;
  int b = state.bitCount;
  XorByte(state.lanes, b / 8, static_cast<uint8_t>(1u << (b % 8)));
  if (b == kKeccakRateBits - 1) {
    // The first padding bit closed the block on its own; the last one starts a fresh block.
    KeccakF1600(state.lanes);
  }
  XorByte(state.lanes, kKeccakRateBytes - 1, 0x80);
  KeccakF1600(state.lanes);
  std::memcpy(out.data(), state.lanes, kKeccak256DigestSize);
  state.bitCount = -1;
  return 0;
}

bool RegisterMixedHash(hash_state& state) {
  // Registration happens once per process; every later call finds the same slots. Doing it under
  // call_once keeps two chains that start together from racing on libtomcrypt's table.
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    registered = register_hash(&kMixedHashDescriptor) != -1 &&
                 register_hash(&sha256_desc) != -1 && register_hash(&kKeccak256Descriptor) != -1;
  });
  if (!registered) {
    std::fputs("WARNING: Error registering mixed hash", stdout);
    std::fflush(stdout);
    return false;
  }
  MixedInit(&state);
  return true;
}

bool MixedHashUpdate(hash_state& state, std::span<const uint8_t> bytes) {
  int index = find_hash("mixed");
  if (index < 0) return false;
  return hash_descriptor[index].process(&state, bytes.data(), bytes.size()) == CRYPT_OK;
}

std::optional<MixedDigest> MixedHashFinish(hash_state& state) {
  int index = find_hash("mixed");
  if (index < 0) return std::nullopt;
  MixedDigest digest{};
  if (hash_descriptor[index].done(&state, digest.data()) != CRYPT_OK) return std::nullopt;
  return digest;
}

void UseTomMath() { ltc_mp = ltm_desc; }

void RsaKeyDeleter::operator()(rsa_key* key) const {
  rsa_free(key);
  delete key;
}

PublicKey LoadPublicKey(std::span<const uint8_t> der) {
  UseTomMath();
  auto* key = new rsa_key{};
  // No bytes at all (a key text without one hex pair) is a failed import; libtomcrypt aborts the
  // process on the null pointer of an empty buffer.
  if (der.empty() || rsa_import(der.data(), der.size(), key) != CRYPT_OK) {
    // rsa_import has already released the numbers of a failed import.
    std::fputs("ERROR - unable to import public key.\n", stdout);
    std::fflush(stdout);
    delete key;
    return nullptr;
  }
  return PublicKey(key);
}

namespace {

void Trace(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// libtomcrypt's rsa_verify_hash_ex for PSS, step by step so that the RSA step can trace itself.
int VerifyPss(std::span<const uint8_t> signature, std::span<const uint8_t, kMixedDigestSize> digest,
              int hashIndex, const rsa_key& key, int& status) {
  status = 0;
  if (int err = hash_is_valid(hashIndex); err != CRYPT_OK) return err;
  unsigned long modulusBits = ltc_mp.count_bits(key.N);
  unsigned long modulusBytes = ltc_mp.unsigned_size(key.N);
  if (modulusBytes != signature.size()) return CRYPT_INVALID_PACKET;
  std::vector<unsigned char> decoded(signature.size());
  unsigned long decodedLength = decoded.size();
  if (int err = rsa_exptmod(signature.data(), signature.size(), decoded.data(), &decodedLength,
                            PK_PUBLIC, const_cast<rsa_key*>(&key));
      err != CRYPT_OK) {
    Trace("1) RSA Decode failed\n");
    return err;
  }
  if (decodedLength != signature.size()) {
    Trace("2) RSA Decode failed\n");
    return CRYPT_INVALID_PACKET;
  }
  Trace("Doing PSS decode\n");
  // The encoded message is modulusBits - 1 bits long: one byte shorter when that is a multiple
  // of eight.
  const unsigned char* encoded = decoded.data();
  unsigned long encodedLength = decodedLength;
  if ((modulusBits - 1) % 8 == 0) {
    ++encoded;
    --encodedLength;
  }
  return pkcs_1_pss_decode(digest.data(), digest.size(), encoded, encodedLength,
                           kSignatureSaltLength, hashIndex, modulusBits, &status);
}

}  // namespace

bool VerifySignature(std::span<const uint8_t> signature,
                     std::span<const uint8_t, kMixedDigestSize> digest, const rsa_key& key) {
  int status = -1;
  int hashIndex = find_hash("mixed");
  if (VerifyPss(signature, digest, hashIndex, key, status) != CRYPT_OK) {
    std::fputs("ERROR - signature verification failed.\n", stdout);
    std::fflush(stdout);
    return false;
  }
  return status == 1;
}

void SetLoadedPublicKey(PublicKey key) { LoadedKeySlot() = std::move(key); }
void ClearLoadedPublicKey() { LoadedKeySlot().reset(); }
const rsa_key* LoadedPublicKey() { return LoadedKeySlot().get(); }

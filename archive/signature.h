// Archive signatures: the "mixed" hash (SHA-256 of the bytes followed by their Keccak-256, 64
// bytes), its two libtomcrypt hash descriptors ("mixed" and "sha3_256", which is the original
// Keccak-256 with padding 0x01, not FIPS 202 SHA3-256), the import of the RSA public key that
// signs the archives, and RSA-PSS verification over the mixed hash (MGF1 on the mixed hash,
// salt 64).
//
// Threads: each extraction owns its hash_state, so archives are hashed concurrently. The
// process-wide public key is set (SetLoadedPublicKey / ClearLoadedPublicKey) by the worker thread
// before any extractor thread starts, and only read (LoadedPublicKey) by extractor threads after.
// Registration (RegisterMixedHash) only adds to libtomcrypt's registry; registering again finds
// the existing slots.
//
// Signing side (the bundle builder): call UseTomMath(), RegisterMixedHash(), then
// rsa_sign_hash_ex(..., LTC_PKCS_1_PSS, prng, prngIndex, find_hash("mixed"), 64, key) over the
// 64-byte digest that MixedHashFinish gives.
#pragma once
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

// libtomcrypt's types, declared so that this header does not bring libtomcrypt's headers to
// every user of the archive library; what makes or reads them includes <tomcrypt.h> itself.
struct ltc_hash_descriptor;
union Hash_state;
using hash_state = Hash_state;
struct Rsa_key;
using rsa_key = Rsa_key;

inline constexpr std::size_t kMixedDigestSize = 64;
inline constexpr std::size_t kKeccak256DigestSize = 32;
inline constexpr unsigned long kSignatureSaltLength = 64;
using MixedDigest = std::array<uint8_t, kMixedDigestSize>;

// The descriptors this system adds to libtomcrypt's registry ("mixed" ID 20, "sha3_256" ID 21).
extern const ltc_hash_descriptor kMixedHashDescriptor;
extern const ltc_hash_descriptor kKeccak256Descriptor;

// Registers "mixed", "sha256" and "sha3_256" (in that order), then initialises `state` for the
// mixed hash. On a failed registration prints "WARNING: Error registering mixed hash" and returns
// false with the state untouched.
[[nodiscard]] bool RegisterMixedHash(hash_state& state);
// True when the "mixed" process function accepted the bytes.
[[nodiscard]] bool MixedHashUpdate(hash_state& state, std::span<const uint8_t> bytes);
// The 64-byte digest (SHA-256 then Keccak-256), or nullopt when the done function failed.
[[nodiscard]] std::optional<MixedDigest> MixedHashFinish(hash_state& state);

// The mixed hash of a stream that one thread feeds in order, computed beside it: the bytes go
// into buffers that this object owns, and two threads of its own (the SHA-256 half and the
// Keccak-256 half) take every full buffer in order. The feeder waits only when all buffers are
// still being hashed, so at most kBuffers x kBufferBytes are in flight. The digest is the
// same as MixedHashUpdate's over the same bytes.
// Threads: one feeder calls Room/Commit/Append/Finish; the hash threads see a buffer only after
// it was handed over, and the feeder writes into it again only after both have finished it.
class MixedHashStream {
 public:
  static constexpr std::size_t kBufferBytes = 1 << 20;
  static constexpr std::size_t kBuffers = 8;

  // `state` was initialised by RegisterMixedHash; it is updated here and read by Finish.
  explicit MixedHashStream(hash_state& state);
  ~MixedHashStream();  // stops and joins the hash threads (the digest is then lost)
  MixedHashStream(const MixedHashStream&) = delete;
  MixedHashStream& operator=(const MixedHashStream&) = delete;

  // Writable room (at least one byte) for the next bytes of the stream: read or build them
  // here, then Commit how many are part of the stream. The room stays the feeder's until then.
  [[nodiscard]] std::span<uint8_t> Room();
  void Commit(std::size_t count);
  // Copies the bytes in (fields and other small pieces).
  void Append(std::span<const uint8_t> bytes);
  // Hashes what is left and returns the digest, or nullopt when the hash threads could not be
  // started or the done function failed. Nothing may be fed afterwards.
  [[nodiscard]] std::optional<MixedDigest> Finish();

 private:
  void HandOver();       // the current buffer goes to the hash threads; waits for a free one
  void Serve(int half);  // body of hash thread 0 (SHA-256) or 1 (Keccak-256)
  void Stop();

  hash_state& state_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<std::size_t> filled_;  // bytes of the stream in each buffer
  std::size_t current_ = 0;          // the buffer being filled (feeder only)
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t handedOver_ = 0;                    // buffers handed over so far; guarded by mutex_
  uint64_t hashed_[2] = {0, 0};                // buffers each half has finished; guarded by mutex_
  bool finishing_ = false, stopping_ = false;  // guarded by mutex_
  bool threaded_ = false;  // both hash threads run (feeder only after the constructor)
  bool failed_ = false;    // a half reported an error; guarded by mutex_
  std::thread threads_[2];
};

// Keccak-256 below the descriptor, with bit granularity (the descriptor absorbs whole bytes).
// A partial final byte holds its message bits in its low bits; after it only Keccak256Done works.
struct Keccak256State {
  uint64_t lanes[25];  // little-endian lanes of the 1600-bit state
  int32_t bitCount;    // message bits absorbed into the current block, 0..1087; -1 once finished
};
void Keccak256Init(Keccak256State& state);
// 0, or -1 when the state is finished or already holds a partial byte.
[[nodiscard]] int Keccak256AbsorbBits(Keccak256State& state, std::span<const uint8_t> bytes,
                                      uint64_t bitLength);
[[nodiscard]] int Keccak256Done(Keccak256State& state,
                                std::span<uint8_t, kKeccak256DigestSize> out);

// Makes libtommath libtomcrypt's big-number provider (Debian's library needs it set at run time).
void UseTomMath();

struct RsaKeyDeleter {
  void operator()(rsa_key* key) const;
};
using PublicKey = std::unique_ptr<rsa_key, RsaKeyDeleter>;

// Imports a DER public key (SubjectPublicKeyInfo or PKCS #1). On failure prints
// "ERROR - unable to import public key." and returns null.
[[nodiscard]] PublicKey LoadPublicKey(std::span<const uint8_t> der);

// RSASSA-PSS over the 64-byte mixed digest. Prints "ERROR - signature verification failed." when
// the signature is malformed (and the RSA step's trace lines); false also for a well-formed
// signature over another digest.
[[nodiscard]] bool VerifySignature(std::span<const uint8_t> signature,
                                   std::span<const uint8_t, kMixedDigestSize> digest,
                                   const rsa_key& key);

// The process-wide key that archive extraction checks signatures against (may be absent).
// Worker thread only, before extractor threads start.
void SetLoadedPublicKey(PublicKey key);
void ClearLoadedPublicKey();
// Null when no key is loaded. Stays valid until the next Set/Clear.
const rsa_key* LoadedPublicKey();

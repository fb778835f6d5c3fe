// The mixed hash and its Keccak-256 half, their libtomcrypt descriptors, public key import and
// RSA-PSS verification. The mixed state lives inside one libtomcrypt hash_state (the PSS and
// MGF1 code makes its own states through the descriptor): OpenSSL's SHA-256 context at the front
// (OpenSSL uses the CPU's SHA instructions), the Keccak state behind it. Large inputs are hashed
// by the two halves side by side, the Keccak half on a parked helper thread; a whole stream is
// hashed beside the thread that reads it by MixedHashStream, one thread per half.
// libtommath is the big-number provider; its descriptor is declared only with LTM_DESC.
#define LTM_DESC
#include "archive/signature.h"

#include "support/threads.h"

// The SHA256_CTX functions are deprecated in OpenSSL 3, but they are the only ones whose state
// can live inside the descriptor's hash_state: the PSS code makes states through the descriptor
// and never frees them, so an allocated EVP context would leak.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <pthread.h>
#include <tomcrypt.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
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

// Keccak-f[1600] on 25 lanes held in locals (a0..a24 and e0..e24; lane x + 5y), two rounds per
// step: round one reads the a lanes and writes the e lanes, round two the other way, so no lane is
// copied between rounds. The rho offsets and pi positions are folded into the lane names, and each
// round sums the next round's columns (theta's c0..c4) while it writes its lanes, so no lane is
// read twice. Written out with macros because the compiler keeps named locals in registers where
// it spills an array; the hash of every archive byte goes through here.
#define KECCAK_LANES(p)                                                                            \
  uint64_t p##0, p##1, p##2, p##3, p##4, p##5, p##6, p##7, p##8, p##9, p##10, p##11, p##12, p##13, \
      p##14, p##15, p##16, p##17, p##18, p##19, p##20, p##21, p##22, p##23, p##24
#define KECCAK_EACH_LANE(m)                                                                   \
  m(0) m(1) m(2) m(3) m(4) m(5) m(6) m(7) m(8) m(9) m(10) m(11) m(12) m(13) m(14) m(15) m(16) \
      m(17) m(18) m(19) m(20) m(21) m(22) m(23) m(24)
// chi on one output row b0..b4 into lanes i..i+4 of e, and their share of the next columns.
#define KECCAK_CHI_ROW(e, i0, i1, i2, i3, i4) \
  e##i0 = b0 ^ (~b1 & b2);                    \
  e##i1 = b1 ^ (~b2 & b3);                    \
  e##i2 = b2 ^ (~b3 & b4);                    \
  e##i3 = b3 ^ (~b4 & b0);                    \
  e##i4 = b4 ^ (~b0 & b1);                    \
  c0 ^= e##i0, c1 ^= e##i1, c2 ^= e##i2, c3 ^= e##i3, c4 ^= e##i4;
#define KECCAK_ROUND(a, e, roundConstant)                                               \
  {                                                                                     \
    const uint64_t d0 = c4 ^ rotl(c1, 1), d1 = c0 ^ rotl(c2, 1), d2 = c1 ^ rotl(c3, 1); \
    const uint64_t d3 = c2 ^ rotl(c4, 1), d4 = c3 ^ rotl(c0, 1);                        \
    c0 = c1 = c2 = c3 = c4 = 0;                                                         \
    uint64_t b0 = a##0 ^ d0, b1 = rotl(a##6 ^ d1, 44), b2 = rotl(a##12 ^ d2, 43);       \
    uint64_t b3 = rotl(a##18 ^ d3, 21), b4 = rotl(a##24 ^ d4, 14);                      \
    KECCAK_CHI_ROW(e, 0, 1, 2, 3, 4)                                                    \
    e##0 ^= (roundConstant), c0 ^= (roundConstant);                                     \
    b0 = rotl(a##3 ^ d3, 28), b1 = rotl(a##9 ^ d4, 20), b2 = rotl(a##10 ^ d0, 3);       \
    b3 = rotl(a##16 ^ d1, 45), b4 = rotl(a##22 ^ d2, 61);                               \
    KECCAK_CHI_ROW(e, 5, 6, 7, 8, 9)                                                    \
    b0 = rotl(a##1 ^ d1, 1), b1 = rotl(a##7 ^ d2, 6), b2 = rotl(a##13 ^ d3, 25);        \
    b3 = rotl(a##19 ^ d4, 8), b4 = rotl(a##20 ^ d0, 18);                                \
    KECCAK_CHI_ROW(e, 10, 11, 12, 13, 14)                                               \
    b0 = rotl(a##4 ^ d4, 27), b1 = rotl(a##5 ^ d0, 36), b2 = rotl(a##11 ^ d1, 10);      \
    b3 = rotl(a##17 ^ d2, 15), b4 = rotl(a##23 ^ d3, 56);                               \
    KECCAK_CHI_ROW(e, 15, 16, 17, 18, 19)                                               \
    b0 = rotl(a##2 ^ d2, 62), b1 = rotl(a##8 ^ d3, 55), b2 = rotl(a##14 ^ d4, 39);      \
    b3 = rotl(a##15 ^ d0, 41), b4 = rotl(a##21 ^ d1, 2);                                \
    KECCAK_CHI_ROW(e, 20, 21, 22, 23, 24)                                               \
  }

// Absorbs whole 136-byte blocks (zero blocks is nothing; the permutation alone is a block of
// zeros), the common case for file contents. Built twice: for CPUs with BMI (and-not, rotate
// without a copy), about a third faster here, and for any x86-64; the loader picks one when the
// program starts.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__clang__)
#define KECCAK_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
#define KECCAK_UNROLL _Pragma("GCC unroll 12")
#else
#define KECCAK_CLONES
#define KECCAK_UNROLL
#endif
KECCAK_CLONES void KeccakAbsorbBlocks(uint64_t state[25], const uint8_t* bytes,
                                      std::size_t blocks) {
  using std::rotl;
  KECCAK_LANES(a);
  KECCAK_LANES(e);
#define KECCAK_LOAD(i) a##i = state[i];
  KECCAK_EACH_LANE(KECCAK_LOAD)
  for (; blocks > 0; --blocks, bytes += kKeccakRateBytes) {
#define KECCAK_XOR_INPUT(i)                               \
  if constexpr ((i) < kKeccakRateLanes) {                 \
    uint64_t value;                                       \
    std::memcpy(&value, bytes + std::size_t{8} * (i), 8); \
    a##i ^= value;                                        \
  }
    KECCAK_EACH_LANE(KECCAK_XOR_INPUT)
    uint64_t c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20, c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
    uint64_t c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22, c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
    uint64_t c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
    KECCAK_UNROLL for (int round = 0; round < 24; round += 2) {
      KECCAK_ROUND(a, e, kRoundConstants[round])
      KECCAK_ROUND(e, a, kRoundConstants[round + 1])
    }
  }
#define KECCAK_STORE(i) state[i] = a##i;
  KECCAK_EACH_LANE(KECCAK_STORE)
}

void KeccakF1600(uint64_t state[25]) {
  static constexpr uint8_t kZeroBlock[kKeccakRateBytes] = {};
  KeccakAbsorbBlocks(state, kZeroBlock, 1);
}

void XorByte(uint64_t lanes[25], int position, uint8_t value) {
  lanes[position / 8] ^= uint64_t{value} << (8 * (position % 8));
}

// Where the Keccak half of the mixed state sits inside the hash_state.
constexpr std::size_t kMixedKeccakOffset = (sizeof(SHA256_CTX) + 7) / 8 * 8;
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
  int result =
      Keccak256Done(state, std::span<uint8_t, kKeccak256DigestSize>(out, kKeccak256DigestSize));
  StoreKeccak(md, 0, state);
  return result;
}

// A parked thread that runs one job at a time for whoever took it from the pool, while that
// caller does its own share of the work.
class SideWorker {
 public:
  SideWorker() : thread_([this] { Serve(); }) {}

  void Start(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    pending_ = true;
    jobReady_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    jobDone_.wait(lock, [this] { return !pending_; });
  }
  // Ends the thread of an idle worker.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      jobReady_.notify_one();
    }
    thread_.join();
  }

 private:
  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      jobReady_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      std::function<void()> job = std::move(job_);
      lock.unlock();
      job();
      lock.lock();
      pending_ = false;
      jobDone_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable jobReady_, jobDone_;
  std::function<void()> job_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

// Idle workers. The pool is never destroyed, nor is a worker while the process runs: a stage
// thread may end the process with exit() while another extraction is hashing.
struct SideWorkerPool {
  std::mutex mutex;
  std::vector<SideWorker*> idle;
};
std::atomic<SideWorkerPool*> gPool{nullptr};

// Around fork(): the idle workers end first, so that a process that only hashes is left with
// one thread when it forks (a forked child may start threads of its own); the pool stays locked
// until the fork is done. A forked child has none of the parent's threads (a worker busy for
// another thread stays behind): it starts with a pool of its own.
void StopIdleWorkersBeforeFork() {
  SideWorkerPool& pool = *gPool.load();
  pool.mutex.lock();
  for (SideWorker* worker : pool.idle) {
    worker->Stop();
    delete worker;
  }
  pool.idle.clear();
}
void UnlockPoolAfterFork() { gPool.load()->mutex.unlock(); }
void NewPoolInForkedChild() { gPool.store(new SideWorkerPool()); }

SideWorkerPool& Pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    gPool.store(new SideWorkerPool());
    pthread_atfork(&StopIdleWorkersBeforeFork, &UnlockPoolAfterFork, &NewPoolInForkedChild);
  });
  return *gPool.load();
}

// An idle worker or a new one; null when no thread can be started (the caller then does both
// halves itself).
SideWorker* TakeSideWorker() {
  SideWorkerPool& pool = Pool();
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      SideWorker* worker = pool.idle.back();
      pool.idle.pop_back();
      return worker;
    }
  }
  try {
    return new SideWorker();
  } catch (const std::system_error&) {
    return nullptr;
  }
}
void ReturnSideWorker(SideWorker* worker) {
  SideWorkerPool& pool = Pool();
  std::lock_guard lock(pool.mutex);
  pool.idle.push_back(worker);
}

// Below this the hand-over to the helper costs more than it saves (small fields, MGF1 inputs).
constexpr unsigned long kSideBySideBytes = 32UL * 1024;

SHA256_CTX* ShaHalf(hash_state* md) { return reinterpret_cast<SHA256_CTX*>(md); }

int MixedInit(hash_state* md) {
  SHA256_Init(ShaHalf(md));
  Keccak256State state;
  Keccak256Init(state);
  StoreKeccak(md, kMixedKeccakOffset, state);
  return CRYPT_OK;
}
int MixedProcess(hash_state* md, const unsigned char* in, unsigned long inlen) {
  Keccak256State keccak = LoadKeccak(md, kMixedKeccakOffset);
  int keccakResult = 0;
  auto keccakHalf = [&] {
    keccakResult = Keccak256AbsorbBits(keccak, {in, inlen}, uint64_t{inlen} * 8);
  };
  SideWorker* worker = inlen >= kSideBySideBytes ? TakeSideWorker() : nullptr;
  if (worker != nullptr) worker->Start(std::ref(keccakHalf));
  int shaResult = SHA256_Update(ShaHalf(md), in, inlen) == 1 ? CRYPT_OK : CRYPT_ERROR;
  if (worker != nullptr) {
    worker->Wait();
    ReturnSideWorker(worker);
  } else {
    keccakHalf();
  }
  StoreKeccak(md, kMixedKeccakOffset, keccak);
  return shaResult != CRYPT_OK ? shaResult : keccakResult;
}
int MixedDone(hash_state* md, unsigned char* out) {
  SHA256_Final(out, ShaHalf(md));
  Keccak256State state = LoadKeccak(md, kMixedKeccakOffset);
  (void)Keccak256Done(state,
                      std::span<uint8_t, kKeccak256DigestSize>(out + 32, kKeccak256DigestSize));
  StoreKeccak(md, kMixedKeccakOffset, state);
  return CRYPT_OK;
}

// The two halves of the mixed state, updated separately (they lie apart inside the state, so
// two threads may update them at once).
bool ShaHalfUpdate(hash_state& state, std::span<const uint8_t> bytes) {
  return SHA256_Update(ShaHalf(&state), bytes.data(), bytes.size()) == 1;
}
bool KeccakHalfUpdate(hash_state& state, std::span<const uint8_t> bytes) {
  Keccak256State keccak = LoadKeccak(&state, kMixedKeccakOffset);
  const int result = Keccak256AbsorbBits(keccak, bytes, uint64_t{bytes.size()} * 8);
  StoreKeccak(&state, kMixedKeccakOffset, keccak);
  return result == 0;
}

// Never destroyed: a failed check ends the process with exit() from a stage thread, and the
// key must not be freed under another extraction that is still verifying with it.
PublicKey& LoadedKeySlot() {
  static auto* key = new PublicKey();
  return *key;
}

}  // namespace

const ltc_hash_descriptor kMixedHashDescriptor = {
    "mixed",       20,         64,      64,     {1, 3, 14, 3, 2, 52}, 6, &MixedInit,
    &MixedProcess, &MixedDone, nullptr, nullptr};

const ltc_hash_descriptor kKeccak256Descriptor = {"sha3_256",
                                                  21,
                                                  32,
                                                  64,
                                                  {1, 3, 14, 3, 2, 53},
                                                  6,
                                                  &KeccakDescriptorInit,
                                                  &KeccakDescriptorProcess,
                                                  &KeccakDescriptorDone,
                                                  nullptr,
                                                  nullptr};

void Keccak256Init(Keccak256State& state) {
  std::memset(state.lanes, 0, sizeof state.lanes);
  state.bitCount = 0;
}

int Keccak256AbsorbBits(Keccak256State& state, std::span<const uint8_t> bytes, uint64_t bitLength) {
  if (state.bitCount < 0 || state.bitCount % 8 != 0) return -1;
  std::size_t wholeBytes = static_cast<std::size_t>(bitLength / 8);
  int partialBits = static_cast<int>(bitLength % 8);
  std::size_t i = 0;
  while (i < wholeBytes) {
    int position = state.bitCount / 8;
    if (position == 0 && wholeBytes - i >= kKeccakRateBytes) {
      std::size_t blocks = (wholeBytes - i) / kKeccakRateBytes;
      KeccakAbsorbBlocks(state.lanes, bytes.data() + i, blocks);
      i += blocks * kKeccakRateBytes;
      continue;
    }
    std::size_t take = std::min<std::size_t>(wholeBytes - i, kKeccakRateBytes - position);
    for (std::size_t k = 0; k < take; ++k)
      XorByte(state.lanes, position + static_cast<int>(k), bytes[i + k]);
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
    registered = register_hash(&kMixedHashDescriptor) != -1 && register_hash(&sha256_desc) != -1 &&
                 register_hash(&kKeccak256Descriptor) != -1;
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

MixedHashStream::MixedHashStream(hash_state& state)
    : state_(state), buffers_(kBuffers), filled_(kBuffers, 0) {
  buffers_[0].resize(kBufferBytes);  // the others when first used
  try {
    for (int half = 0; half < 2; ++half) {
      threads_[half] = std::thread([this, half] {
        NameThisThread(half == 0 ? "Hash SHA-256" : "Hash Keccak");
        Serve(half);
      });
    }
    threaded_ = true;
  } catch (const std::system_error&) {
    Stop();  // Finish reports the failure; the feeder still gets room
  }
}

MixedHashStream::~MixedHashStream() { Stop(); }

void MixedHashStream::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::span<uint8_t> MixedHashStream::Room() {
  if (filled_[current_] == kBufferBytes) HandOver();
  return std::span(buffers_[current_]).subspan(filled_[current_]);
}

void MixedHashStream::Commit(std::size_t count) { filled_[current_] += count; }

void MixedHashStream::Append(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    std::span<uint8_t> room = Room();
    const std::size_t take = std::min(room.size(), bytes.size());
    std::copy_n(bytes.begin(), take, room.begin());
    Commit(take);
    bytes = bytes.subspan(take);
  }
}

void MixedHashStream::HandOver() {
  if (!threaded_) {
    // No hash threads: the bytes are dropped (Finish reports the failure); the buffer is reused.
    filled_[current_] = 0;
    return;
  }
  std::unique_lock lock(mutex_);
  ++handedOver_;
  changed_.notify_all();
  current_ = handedOver_ % kBuffers;
  // The next buffer is free once both halves have finished what it held last time.
  changed_.wait(lock, [this] {
    return stopping_ || std::min(hashed_[0], hashed_[1]) + kBuffers > handedOver_;
  });
  lock.unlock();
  filled_[current_] = 0;
  if (buffers_[current_].empty()) buffers_[current_].resize(kBufferBytes);
}

void MixedHashStream::Serve(int half) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || finishing_ || hashed_[half] < handedOver_; });
    if (stopping_) return;
    if (hashed_[half] == handedOver_) return;  // finishing, and everything is hashed
    const std::size_t index = hashed_[half] % kBuffers;
    lock.unlock();
    const std::span<const uint8_t> bytes = std::span(buffers_[index]).first(filled_[index]);
    const bool ok = half == 0 ? ShaHalfUpdate(state_, bytes) : KeccakHalfUpdate(state_, bytes);
    lock.lock();
    if (!ok) failed_ = true;
    ++hashed_[half];
    changed_.notify_all();
  }
}

std::optional<MixedDigest> MixedHashStream::Finish() {
  {
    std::lock_guard lock(mutex_);
    if (filled_[current_] > 0) ++handedOver_;
    finishing_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  if (!threaded_ || failed_) return std::nullopt;
  return MixedHashFinish(state_);
}

// The mixed hash and Keccak-256 against published vectors and against a bit-level reference
// written here straight from the Keccak definition (state bits a[x][y][z], round constants from
// the rc LFSR, rho offsets from the (t+1)(t+2)/2 walk), so the two implementations share nothing.
#include "archive/signature.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <array>
#include <bitset>
#include <string>
#include <vector>

namespace {

std::string Hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- Reference Keccak-256, one bit at a time ----
// Bit z of lane (x, y) is bit 64 * (x + 5y) + z; coordinates wrap.
bool Get(const std::bitset<1600>& a, int x, int y, int z) {
  return a[64 * (((x % 5) + 5) % 5 + 5 * (((y % 5) + 5) % 5)) + ((z % 64) + 64) % 64];
}
void Set(std::bitset<1600>& a, int x, int y, int z, bool v) { a[64 * (x + 5 * y) + z] = v; }
bool Rc(int t) {  // rc(t) of the Keccak reference: an LFSR x^8 + x^6 + x^5 + x^4 + 1
  if (t % 255 == 0) return true;
  uint32_t r = 1;
  for (int i = 1; i <= t % 255; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;
  }
  return r & 1;
}
void RefPermute(std::bitset<1600>& a) {
  for (int round = 0; round < 24; ++round) {
    std::bitset<1600> b;
    for (int x = 0; x < 5; ++x)  // theta
      for (int y = 0; y < 5; ++y)
        for (int z = 0; z < 64; ++z) {
          bool v = Get(a, x, y, z);
          for (int yy = 0; yy < 5; ++yy) v ^= Get(a, x - 1, yy, z) ^ Get(a, x + 1, yy, z - 1);
          Set(b, x, y, z, v);
        }
    a = b;
    int x = 1, y = 0;  // rho
    for (int t = 0; t < 24; ++t) {
      int offset = (t + 1) * (t + 2) / 2;
      for (int z = 0; z < 64; ++z) Set(b, x, y, z, Get(a, x, y, z - offset));
      int nx = y, ny = (2 * x + 3 * y) % 5;
      x = nx;
      y = ny;
    }
    a = b;
    for (int xx = 0; xx < 5; ++xx)  // pi
      for (int yy = 0; yy < 5; ++yy)
        for (int z = 0; z < 64; ++z) Set(b, yy, (2 * xx + 3 * yy) % 5, z, Get(a, xx, yy, z));
    a = b;
    for (int xx = 0; xx < 5; ++xx)  // chi
      for (int yy = 0; yy < 5; ++yy)
        for (int z = 0; z < 64; ++z)
          Set(b, xx, yy, z, Get(a, xx, yy, z) ^ (!Get(a, xx + 1, yy, z) && Get(a, xx + 2, yy, z)));
    a = b;
    for (int j = 0; j <= 6; ++j)  // iota
      if (Rc(j + 7 * round)) a.flip((1 << j) - 1);
  }
}
// Message bits m_i = bit (i % 8) of byte i / 8; pad10*1; rate 1088.
std::string RefKeccak256(const std::vector<uint8_t>& message, size_t bitLength) {
  std::vector<bool> m;
  for (size_t i = 0; i < bitLength; ++i) m.push_back((message[i / 8] >> (i % 8)) & 1);
  m.push_back(true);
  while (m.size() % 1088 != 1087) m.push_back(false);
  m.push_back(true);
  std::bitset<1600> a;
  for (size_t block = 0; block < m.size(); block += 1088) {
    for (size_t i = 0; i < 1088; ++i)
      if (m[block + i]) a.flip(i);
    RefPermute(a);
  }
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 256; ++i)
    if (a[i]) out[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
  return Hex(out);
}

std::string Keccak(const std::vector<uint8_t>& message, size_t bitLength) {
  Keccak256State state;
  Keccak256Init(state);
  EXPECT_EQ(0, Keccak256AbsorbBits(state, message, bitLength));
  std::array<uint8_t, 32> out{};
  EXPECT_EQ(0, Keccak256Done(state, out));
  return Hex(out);
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(Keccak256, PublishedVectors) {
  EXPECT_EQ("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470", Keccak({}, 0));
  std::vector<uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45", Keccak(abc, 24));
  // The reference agrees with the same vectors, so it can judge the lengths below.
  EXPECT_EQ("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470",
            RefKeccak256({}, 0));
  EXPECT_EQ("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45",
            RefKeccak256(abc, 24));
}

TEST(Keccak256, BlockBoundariesAgainstReference) {
  // Byte lengths around one and two blocks, and bit lengths whose padding falls on the last bit
  // of a block (1087: the first padding bit closes the block alone) or just before it.
  const size_t bitLengths[] = {135UL * 8, 136UL * 8, 137UL * 8, 271UL * 8,   272UL * 8,
                               1087,      1086,      1081,      1088 + 1087, 5};
  for (size_t bits : bitLengths) {
    std::vector<uint8_t> message = Pattern((bits + 7) / 8);
    EXPECT_EQ(RefKeccak256(message, bits), Keccak(message, bits)) << "bit length " << bits;
  }
}

TEST(Keccak256, PieceSizesDoNotChangeTheDigest) {
  std::vector<uint8_t> message = Pattern(1000);
  std::string whole = Keccak(message, message.size() * 8);
  for (size_t piece : {1u, 7u, 135u, 136u, 137u, 500u}) {
    Keccak256State state;
    Keccak256Init(state);
    for (size_t i = 0; i < message.size(); i += piece) {
      std::span<const uint8_t> part(message.data() + i, std::min(piece, message.size() - i));
      ASSERT_EQ(0, Keccak256AbsorbBits(state, part, part.size() * 8));
    }
    std::array<uint8_t, 32> out{};
    ASSERT_EQ(0, Keccak256Done(state, out));
    EXPECT_EQ(whole, Hex(out)) << "piece " << piece;
  }
}

TEST(Keccak256, RefusesInputAfterPartialByteOrDone) {
  Keccak256State state;
  Keccak256Init(state);
  std::vector<uint8_t> one = {0x05};
  ASSERT_EQ(0, Keccak256AbsorbBits(state, one, 3));
  EXPECT_EQ(-1, Keccak256AbsorbBits(state, one, 8));
  std::array<uint8_t, 32> out{};
  ASSERT_EQ(0, Keccak256Done(state, out));
  EXPECT_EQ(-1, Keccak256AbsorbBits(state, one, 8));
  EXPECT_EQ(-1, Keccak256Done(state, out));
}

std::string MixedOf(const std::string& text, size_t piece) {
  hash_state state;
  EXPECT_TRUE(RegisterMixedHash(state));
  for (size_t i = 0; i < text.size(); i += piece)
    EXPECT_TRUE(MixedHashUpdate(state, Bytes(text.substr(i, piece))));
  auto digest = MixedHashFinish(state);
  EXPECT_TRUE(digest.has_value());
  return digest ? Hex(*digest) : "";
}

TEST(MixedHash, KnownDigests) {
  EXPECT_EQ(
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
      "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45",
      MixedOf("abc", 3));
  EXPECT_EQ(
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
      "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470",
      MixedOf("", 1));
}

TEST(MixedHash, OneBytePiecesMatchWholeInput) {
  std::string text(3000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
  std::string whole = MixedOf(text, text.size());
  EXPECT_EQ(whole, MixedOf(text, 1));
  EXPECT_EQ(whole, MixedOf(text, 64));
  EXPECT_EQ(whole, MixedOf(text, 137));
}

// The stream hashed beside its feeder gives the digest of the same bytes hashed in place: nothing,
// a few bytes, exactly one buffer, and more than all buffers hold (so the feeder waits for the
// hash threads and buffers are reused), fed as copies and through the room in odd pieces.
TEST(MixedHashStream, DigestIsTheMixedHashOfTheBytesFed) {
  const size_t buffer = MixedHashStream::kBufferBytes;
  const size_t all = MixedHashStream::kBuffers * buffer;
  for (size_t size : {size_t{0}, size_t{3}, buffer, 2 * all + 4321}) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string expected = MixedOf(text, std::max<size_t>(size, 1));
    hash_state state;
    ASSERT_TRUE(RegisterMixedHash(state));
    MixedHashStream stream(state);
    size_t at = 0, piece = 1;
    while (at < size) {
      const size_t n = std::min(piece, size - at);
      if (piece % 2 == 0) {
        stream.Append(Bytes(text.substr(at, n)));
        at += n;
      } else {
        std::span<uint8_t> room = stream.Room();
        const size_t take = std::min(n, room.size());
        std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), take, room.begin());
        stream.Commit(take);
        at += take;
      }
      piece = piece * 7 % 300007 + 1;  // from one byte to hundreds of KiB
    }
    std::optional<MixedDigest> digest = stream.Finish();
    ASSERT_TRUE(digest.has_value()) << size;
    EXPECT_EQ(expected, Hex(*digest)) << size;
  }
}

TEST(MixedHash, RegisteringAgainKeepsSlotsAndStaysQuiet) {
  hash_state state;
  ASSERT_TRUE(RegisterMixedHash(state));
  int mixed = find_hash("mixed"), sha = find_hash("sha256"), keccak = find_hash("sha3_256");
  ASSERT_GE(mixed, 0);
  ASSERT_GE(sha, 0);
  ASSERT_GE(keccak, 0);
  EXPECT_EQ(mixed, register_hash(&kMixedHashDescriptor));
  EXPECT_EQ(sha, register_hash(&sha256_desc));
  EXPECT_EQ(keccak, register_hash(&kKeccak256Descriptor));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(RegisterMixedHash(state));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(mixed, find_hash("mixed"));
  // The sha3_256 descriptor is Keccak-256 reached through the registry.
  hash_state k;
  ASSERT_EQ(CRYPT_OK, hash_descriptor[keccak].init(&k));
  ASSERT_EQ(CRYPT_OK,
            hash_descriptor[keccak].process(&k, reinterpret_cast<const unsigned char*>("abc"), 3));
  std::array<uint8_t, 32> out{};
  ASSERT_EQ(CRYPT_OK, hash_descriptor[keccak].done(&k, out.data()));
  EXPECT_EQ("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45", Hex(out));
}

// A fresh 2048-bit key per run, signed here with libtomcrypt directly.
class Signature : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    UseTomMath();
    ASSERT_NE(-1, register_prng(&sprng_desc));
    key_ = new rsa_key{};
    ASSERT_EQ(CRYPT_OK, rsa_make_key(nullptr, find_prng("sprng"), 256, 65537, key_));
    std::vector<uint8_t> der(4096);
    unsigned long length = der.size();
    ASSERT_EQ(CRYPT_OK, rsa_export(der.data(), &length, PK_PUBLIC | PK_STD, key_));
    der.resize(length);
    publicDer_ = new std::vector<uint8_t>(der);
  }
  static void TearDownTestSuite() {
    rsa_free(key_);
    delete key_;
    delete publicDer_;
  }
  static std::vector<uint8_t> Sign(const MixedDigest& digest) {
    hash_state state;
    EXPECT_TRUE(RegisterMixedHash(state));
    std::vector<uint8_t> signature(512);
    unsigned long length = signature.size();
    EXPECT_EQ(CRYPT_OK, rsa_sign_hash_ex(digest.data(), digest.size(), signature.data(), &length,
                                         LTC_PKCS_1_PSS, nullptr, find_prng("sprng"),
                                         find_hash("mixed"), kSignatureSaltLength, key_));
    signature.resize(length);
    return signature;
  }
  static MixedDigest DigestOf(const std::string& text) {
    hash_state state;
    EXPECT_TRUE(RegisterMixedHash(state));
    EXPECT_TRUE(MixedHashUpdate(state, Bytes(text)));
    return MixedHashFinish(state).value();
  }
  static inline rsa_key* key_ = nullptr;
  static inline std::vector<uint8_t>* publicDer_ = nullptr;
};

TEST_F(Signature, ImportedPublicKeyVerifiesOnlyItsDigest) {
  PublicKey key = LoadPublicKey(*publicDer_);
  ASSERT_NE(nullptr, key);
  MixedDigest digest = DigestOf("archive bytes");
  std::vector<uint8_t> signature = Sign(digest);
  ASSERT_EQ(256u, signature.size());

  testing::internal::CaptureStdout();
  EXPECT_TRUE(VerifySignature(signature, digest, *key));
  EXPECT_EQ("Doing PSS decode\n", testing::internal::GetCapturedStdout());

  // Well formed, but over another digest: false without the error line.
  MixedDigest other = digest;
  other[17] ^= 1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(VerifySignature(signature, other, *key));
  EXPECT_EQ("Doing PSS decode\n", testing::internal::GetCapturedStdout());
}

TEST_F(Signature, MalformedSignaturesReportTheFailure) {
  PublicKey key = LoadPublicKey(*publicDer_);
  ASSERT_NE(nullptr, key);
  MixedDigest digest = DigestOf("x");
  std::vector<uint8_t> good = Sign(digest);
  struct Case {
    const char* name;
    std::vector<uint8_t> signature;
    const char* output;
  };
  std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
  std::vector<uint8_t> badTrailer = good;
  badTrailer[100] ^= 0x40;  // decodes to noise: trailer byte or padding wrong
  std::vector<uint8_t> tooLarge(good.size(), 0xff);  // not below the modulus
  const Case cases[] = {
      {"one byte short", shorter, "ERROR - signature verification failed.\n"},
      {"empty", {}, "ERROR - signature verification failed.\n"},
      {"garbled", badTrailer, "Doing PSS decode\nERROR - signature verification failed.\n"},
      {"above modulus", tooLarge, "1) RSA Decode failed\nERROR - signature verification failed.\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(VerifySignature(c.signature, digest, *key)) << c.name;
    EXPECT_EQ(c.output, testing::internal::GetCapturedStdout()) << c.name;
  }
}

TEST_F(Signature, LoadedKeySlotAndBadKeyImport) {
  std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, LoadPublicKey(garbage));
  EXPECT_EQ("ERROR - unable to import public key.\n", testing::internal::GetCapturedStdout());
  // A key text without one hex pair decodes to no bytes at all (an empty vector, no buffer).
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, LoadPublicKey(std::vector<uint8_t>{}));
  EXPECT_EQ("ERROR - unable to import public key.\n", testing::internal::GetCapturedStdout());

  ClearLoadedPublicKey();
  EXPECT_EQ(nullptr, LoadedPublicKey());
  PublicKey key = LoadPublicKey(*publicDer_);
  rsa_key* raw = key.get();
  SetLoadedPublicKey(std::move(key));
  EXPECT_EQ(raw, LoadedPublicKey());
  ClearLoadedPublicKey();
  EXPECT_EQ(nullptr, LoadedPublicKey());
}

}  // namespace

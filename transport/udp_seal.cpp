/*
 * Encrypts and authenticates datagrams with AES-256-GCM on the sending side, and replay-filters,
 * checks and decrypts them on the receiving side. A sealer numbers its datagrams, builds the nonce
 * from salt, direction and number, and writes the number in the clear; the opener reads it and
 * rebuilds the same nonce. The opener asks the lane's replay window whether the number is fresh,
 * verifies the tag, and records the number after that succeeds. Each half reuses one cipher
 * context, so two threads must not use the same object at once.
 */
#include "transport/udp_seal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "base/base64.h"
#include "base/big_endian.h"

namespace qrc {
namespace {

using Nonce = std::array<std::uint8_t, 12>;

// salt (its top bit flipped for the agent-bound direction) || sequence.
Nonce nonceFor(const UdpSealKey& k, SealDirection d, std::uint64_t seq) {
  // Sequence 0x0102 gives a nonce of the 4 salt bytes, six zero bytes, then 01 02. The flipped bit
  // keeps the two directions apart although both count from the same start under one key; a
  // repeated GCM nonce would break secrecy and authentication.
  Nonce n{};
  std::memcpy(n.data(), k.salt.data(), 4);
  if (d == SealDirection::kToAgent) n[0] ^= 0x80;
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  return n;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A context with the key set once; each datagram only sets its nonce.
CtxPtr keyedContext(const UdpSealKey& k, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The cipher and key go in with a null nonce. The later Init calls pass a null cipher and key,
  // which makes OpenSSL keep these and take just the new nonce.
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                              k.key.data(), nullptr)
                         : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                              k.key.data(), nullptr);
  // The constructors do not report a null context: the sealer then returns 0 from its calls, and
  // the opener counts whatever reaches decryption as forged.
  if (ok != 1) return nullptr;
  return ctx;
}

}  // namespace

std::optional<UdpSealKey> UdpSealKey::Random() {
  UdpSealKey k;
  if (RAND_bytes(k.key.data(), static_cast<int>(k.key.size())) != 1 ||
      RAND_bytes(k.salt.data(), static_cast<int>(k.salt.size())) != 1) {
    return std::nullopt;
  }
  return k;
}

std::string UdpSealKey::Encode() const {
  std::string raw(reinterpret_cast<const char*>(key.data()), key.size());
  raw.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::string out = Base64Encode(raw, Base64Alphabet::kURL, false);
  std::fill(raw.begin(), raw.end(), '\0');
  return out;
}

std::optional<UdpSealKey> UdpSealKey::Decode(std::string_view text) {
  auto raw = Base64Decode(text, Base64Alphabet::kURL, false);
  // 36 is 32 key bytes plus 4 salt bytes; refusing any other length keeps the two fixed copies
  // below in bounds.
  if (!raw || raw->size() != 36) return std::nullopt;
  UdpSealKey k;
  std::memcpy(k.key.data(), raw->data(), 32);
  std::memcpy(k.salt.data(), raw->data() + 32, 4);
  std::fill(raw->begin(), raw->end(), '\0');
  return k;
}

struct UdpSealer::Impl {
  UdpSealKey key;
  SealDirection direction;
  CtxPtr ctx;
};

namespace {
constexpr std::uint64_t kLaneBit = std::uint64_t{1} << 63;
}  // namespace

// Lane 0 counts from 0 to 2^63 - 1 and a nonzero lane from 2^63 up, so two sealers of one key and
// direction draw from ranges that do not meet. A new sealer starts its lane from the beginning, so
// a second one for the same key, direction and lane would repeat nonces.
UdpSealer::UdpSealer(const UdpSealKey& key, SealDirection direction, unsigned lane)
    : impl_(new Impl{key, direction, keyedContext(key, true)}),
      next_(lane ? kLaneBit : 0),
      end_(lane ? UINT64_MAX : kLaneBit) {}
UdpSealer::~UdpSealer() = default;

bool UdpSealer::Seal(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload,
                     std::vector<std::uint8_t>& out) {
  out.resize(prefix.size() + kSealOverhead + payload.size());
  const std::size_t n = SealInto(prefix, payload, {}, out);
  if (n == 0) out.clear();
  return n != 0;
}

std::size_t UdpSealer::SealInto(std::span<const std::uint8_t> prefix,
                                std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> body, std::span<std::uint8_t> out) {
  const std::size_t payload = head.size() + body.size();
  const std::size_t total = prefix.size() + kSealOverhead + payload;
  if (!impl_->ctx || next_ >= end_ || out.size() < total) return 0;
  // The number is spent before encryption starts: if a later step fails it is skipped, not reused
  // for another payload.
  const std::uint64_t seq = next_++;
  const Nonce nonce = nonceFor(impl_->key, impl_->direction, seq);
  std::uint8_t* p = out.data();
  if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
  std::uint8_t* seqAt = p + prefix.size();
  for (int i = 0; i < 8; ++i) seqAt[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  std::uint8_t* text = seqAt + 8;
  EVP_CIPHER_CTX* c = impl_->ctx.get();
  // Receives OpenSSL's output counts, which are not needed because GCM output is as long as its
  // input. A null output pointer in the first Update marks its input as authenticated only.
  int n = 0;
  // The prefix and the sequence are authenticated in the clear.
  const bool ok =
      EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_EncryptUpdate(c, nullptr, &n, p, static_cast<int>(prefix.size() + 8)) == 1 &&
      (head.empty() ||
       EVP_EncryptUpdate(c, text, &n, head.data(), static_cast<int>(head.size())) == 1) &&
      (body.empty() || EVP_EncryptUpdate(c, text + head.size(), &n, body.data(),
                                         static_cast<int>(body.size())) == 1) &&
      EVP_EncryptFinal_ex(c, text + payload, &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kSealTagBytes, text + payload) == 1;
  return ok ? total : 0;
}

bool ReplayWindow::Fresh(std::uint64_t seq) const {
  if (!any_ || seq > top_) return true;
  const std::uint64_t back = top_ - seq;
  // With top_ at 2000, sequence 977 is 1023 back and still has a bit; 976 is 1024 back and is
  // refused, since nothing tells whether it was seen.
  if (back >= kWidth) return false;
  return (bits_[back / 64] >> (back % 64) & 1) == 0;
}

void ReplayWindow::Take(std::uint64_t seq) {
  if (!any_ || seq > top_) {
    // The first sequence ever taken has no top to measure from, so the full width is used and the
    // bits are cleared rather than moved.
    const std::uint64_t shift = any_ ? seq - top_ : kWidth;
    if (shift >= kWidth) {
      bits_.fill(0);
    } else {
      // Moves every bit `shift` places towards the old end.
      const std::size_t words = shift / 64, bitsOver = shift % 64;
      // Runs from the old end down, so each word is read before it is overwritten. For a shift of
      // 70, words is 1 and bitsOver 6: the old top's bit 0 moves to bit 6 of word 1. The bitsOver
      // test below avoids a shift by 64, which is undefined.
      for (std::size_t i = bits_.size(); i-- > 0;) {
        std::uint64_t v = i >= words ? bits_[i - words] << bitsOver : 0;
        if (bitsOver && i >= words + 1) v |= bits_[i - words - 1] >> (64 - bitsOver);
        bits_[i] = v;
      }
    }
    top_ = seq;
    any_ = true;
  }
  const std::uint64_t back = top_ - seq;
  if (back < kWidth) bits_[back / 64] |= std::uint64_t{1} << (back % 64);
}

struct UdpOpener::Impl {
  UdpSealKey key;
  SealDirection direction;
  CtxPtr ctx;
  std::vector<std::uint8_t> scratch;  // Open's, reused
};

UdpOpener::UdpOpener(const UdpSealKey& key, SealDirection direction)
    : impl_(new Impl{key, direction, keyedContext(key, false), {}}) {}
UdpOpener::~UdpOpener() = default;

UdpOpener::Result UdpOpener::Open(std::span<const std::uint8_t> d, std::size_t prefixSize,
                                  std::vector<std::uint8_t>& payload) {
  // GCM yields plaintext before the tag is checked, so it lands in scratch and `payload` is
  // replaced on kOpened alone.
  std::vector<std::uint8_t>& plain = impl_->scratch;
  if (d.size() >= prefixSize + kSealOverhead) plain.resize(d.size() - prefixSize - kSealOverhead);
  std::size_t size = 0;
  const Result r = OpenInto(d, prefixSize, plain, size);
  if (r == Result::kOpened) payload.assign(plain.begin(), plain.begin() + static_cast<long>(size));
  return r;
}

UdpOpener::Result UdpOpener::OpenInto(std::span<const std::uint8_t> d, std::size_t prefixSize,
                                      std::span<std::uint8_t> out, std::size_t& size) {
  // The length test comes first because the subtraction after it would wrap around for a short
  // datagram.
  if (d.size() < prefixSize + kSealOverhead || out.size() < d.size() - prefixSize - kSealOverhead) {
    ++counts_.shortOnes;
    return Result::kShort;
  }
  const std::uint8_t* seqAt = d.data() + prefixSize;
  const std::uint64_t seq = ReadBigEndian(seqAt, 8);
  // Lane 1 starts 2^63 above lane 0, so in a shared window its first datagram would put lane 0's
  // numbers out of range.
  ReplayWindow& window = windows_[seq >> 63];
  // A sequence already taken is refused before any work: a flood of replays costs nothing.
  if (!window.Fresh(seq)) {
    ++counts_.replayed;
    return Result::kReplayed;
  }
  const std::size_t n = d.size() - prefixSize - kSealOverhead;
  const Nonce nonce = nonceFor(impl_->key, impl_->direction, seq);
  EVP_CIPHER_CTX* c = impl_->ctx.get();
  int got = 0;
  std::uint8_t tag[kSealTagBytes];
  std::memcpy(tag, seqAt + 8 + n, kSealTagBytes);
  const bool ok =
      c && EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_DecryptUpdate(c, nullptr, &got, d.data(), static_cast<int>(prefixSize + 8)) == 1 &&
      (n == 0 || EVP_DecryptUpdate(c, out.data(), &got, seqAt + 8, static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kSealTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(c, tag, &got) == 1;
  if (!ok) {
    ++counts_.forged;
    return Result::kForged;
  }
  // Recorded after the tag verified: a made-up high sequence would otherwise move the window and
  // get genuine lower ones refused.
  window.Take(seq);
  ++counts_.opened;
  size = n;
  return Result::kOpened;
}

}  // namespace qrc

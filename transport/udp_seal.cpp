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
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                              k.key.data(), nullptr)
                         : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                              k.key.data(), nullptr);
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

UdpSealer::UdpSealer(const UdpSealKey& key, SealDirection direction)
    : impl_(new Impl{key, direction, keyedContext(key, true)}) {}
UdpSealer::~UdpSealer() = default;

bool UdpSealer::Seal(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload,
                     std::vector<std::uint8_t>& out) {
  out.clear();
  if (!impl_->ctx || next_ == UINT64_MAX) return false;
  const std::uint64_t seq = next_++;
  const Nonce nonce = nonceFor(impl_->key, impl_->direction, seq);
  out.resize(prefix.size() + kSealOverhead + payload.size());
  std::uint8_t* p = out.data();
  if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
  std::uint8_t* seqAt = p + prefix.size();
  for (int i = 0; i < 8; ++i) seqAt[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  EVP_CIPHER_CTX* c = impl_->ctx.get();
  int n = 0;
  // The prefix and the sequence are authenticated in the clear.
  const bool ok =
      EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_EncryptUpdate(c, nullptr, &n, p, static_cast<int>(prefix.size() + 8)) == 1 &&
      (payload.empty() || EVP_EncryptUpdate(c, seqAt + 8, &n, payload.data(),
                                            static_cast<int>(payload.size())) == 1) &&
      EVP_EncryptFinal_ex(c, seqAt + 8 + payload.size(), &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kSealTagBytes, seqAt + 8 + payload.size()) == 1;
  if (!ok) out.clear();
  return ok;
}

bool ReplayWindow::Fresh(std::uint64_t seq) const {
  if (!any_ || seq > top_) return true;
  const std::uint64_t back = top_ - seq;
  if (back >= kWidth) return false;
  return (bits_[back / 64] >> (back % 64) & 1) == 0;
}

void ReplayWindow::Take(std::uint64_t seq) {
  if (!any_ || seq > top_) {
    const std::uint64_t shift = any_ ? seq - top_ : kWidth;
    if (shift >= kWidth) {
      bits_.fill(0);
    } else {
      // Moves every bit `shift` places towards the old end.
      const std::size_t words = shift / 64, bitsOver = shift % 64;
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
};

UdpOpener::UdpOpener(const UdpSealKey& key, SealDirection direction)
    : impl_(new Impl{key, direction, keyedContext(key, false)}) {}
UdpOpener::~UdpOpener() = default;

UdpOpener::Result UdpOpener::Open(std::span<const std::uint8_t> d, std::size_t prefixSize,
                                  std::vector<std::uint8_t>& payload) {
  if (d.size() < prefixSize + kSealOverhead) {
    ++counts_.shortOnes;
    return Result::kShort;
  }
  const std::uint8_t* seqAt = d.data() + prefixSize;
  const std::uint64_t seq = ReadBigEndian(seqAt, 8);
  // A sequence already taken is refused before any work: a flood of replays costs nothing.
  if (!window_.Fresh(seq)) {
    ++counts_.replayed;
    return Result::kReplayed;
  }
  const std::size_t size = d.size() - prefixSize - kSealOverhead;
  const Nonce nonce = nonceFor(impl_->key, impl_->direction, seq);
  std::vector<std::uint8_t> plain(size);
  EVP_CIPHER_CTX* c = impl_->ctx.get();
  int n = 0;
  std::uint8_t tag[kSealTagBytes];
  std::memcpy(tag, seqAt + 8 + size, kSealTagBytes);
  const bool ok =
      c && EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_DecryptUpdate(c, nullptr, &n, d.data(), static_cast<int>(prefixSize + 8)) == 1 &&
      (size == 0 ||
       EVP_DecryptUpdate(c, plain.data(), &n, seqAt + 8, static_cast<int>(size)) == 1) &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kSealTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(c, tag, &n) == 1;
  if (!ok) {
    ++counts_.forged;
    return Result::kForged;
  }
  window_.Take(seq);
  ++counts_.opened;
  payload = std::move(plain);
  return Result::kOpened;
}

}  // namespace qrc

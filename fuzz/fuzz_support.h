#pragma once

// Shared by the fuzz harnesses: a reader that takes typed pieces off the front of the input,
// and a check that ends the run with a message when a harness's property does not hold (a
// plain assert would vanish from release builds of the replay runner).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qrc::fuzz {

// Cut points and choices from the input itself, so that the fuzzer can mutate them too. Each
// read past the end gives zeros or empty text.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }
  std::size_t Left() const { return size_ - pos_; }

  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  std::uint32_t U32() { return U16() | static_cast<std::uint32_t>(U16()) << 16; }

  // Up to `n` bytes.
  std::string_view Take(std::size_t n) {
    n = std::min(n, Left());
    std::string_view out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  // Up to the next `sep` (dropped) or the end.
  std::string_view Until(char sep) {
    const std::string_view rest(reinterpret_cast<const char*>(data_ + pos_), Left());
    const std::size_t at = rest.find(sep);
    if (at == std::string_view::npos) {
      pos_ = size_;
      return rest;
    }
    pos_ += at + 1;
    return rest.substr(0, at);
  }
  std::string_view Rest() { return Take(Left()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Every piece of `text` between `sep` bytes, empty ones included.
inline std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(sep, at);
    out.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::string shown;
  for (char c : detail.substr(0, 300)) {
    shown += (c >= 0x20 && c < 0x7f) ? std::string(1, c) : "\\x" + std::to_string(c & 0xff);
  }
  std::fprintf(stderr, "fuzz property failed: %s [%s]\n", what, shown.c_str());
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

}  // namespace qrc::fuzz

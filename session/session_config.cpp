// The stream settings a session starts with (query string) and their changes ("config").
#include <openssl/rand.h>

#include "base/big_endian.h"
#include "base/strings.h"
#include "session/audio_encoder.h"
#include "session/input_dispatch.h"
#include "session/internal/session.h"

namespace qrc {

// Missing, blank or malformed text gives the default, while a well-formed number outside the range
// moves to the nearer bound. With fps (default 60, range 15 to 240), "500" gives 240, "-5" gives
// 15 and "60.5" gives 60.
std::int64_t parseIntQuery(const http::Request& r, std::string_view name, std::int64_t def,
                           std::int64_t lo, std::int64_t hi) {
  const std::string raw = r.QueryValue(name);
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return def;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // A sign with nothing after it, or a second sign, counts as malformed.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return def;
  std::int64_t n = 0;
  for (char c : v) {
    // Tested before the multiplication, because signed overflow is undefined. At n =
    // 922337203685477580 a final 7 still fits and gives INT64_MAX, while an 8 is refused.
    if (n > (INT64_MAX - (c - '0')) / 10) return def;  // does not fit: unparsable
    n = n * 10 + (c - '0');
  }
  return std::clamp(neg ? -n : n, lo, hi);
}

bool parseBoolQuery(const http::Request& r, std::string_view name, bool def) {
  const std::string raw = r.QueryValue(name);
  const std::string v = AsciiLower(TrimSpace(raw));
  if (v.empty()) return def;
  // Other non-blank text counts as true, even "no".
  return !(v == "0" || v == "false" || v == "off");
}

StreamConfig streamConfigFromQuery(const http::Request& r) {
  StreamConfig c;
  const std::string codec = AsciiLower(TrimSpace(r.QueryValue("codec")));
  c.Codec = codec == "hevc" || codec == "h264" ? codec : "hevc";
  c.AudioSR = parseIntQuery(r, "audio_sr", 24000, 6000, 48000);
  // The range check lets rates between the four through: 44100 becomes 24000 here, whereas 96000
  // was already clamped to 48000 and stays.
  if (c.AudioSR != 6000 && c.AudioSR != 12000 && c.AudioSR != 24000 && c.AudioSR != 48000) {
    c.AudioSR = 24000;
  }
  const bool extend = parseBoolQuery(r, "extend", false);
  c.FPS = parseIntQuery(r, "fps", 60, 15, 240);
  c.Bitrate = parseIntQuery(r, "bitrate", 15, 2, 80);
  c.Monitor = parseIntQuery(r, "monitor", 0, 0, 15);
  c.MaxW = parseIntQuery(r, "max_w", 0, 0, 4096);
  c.MaxH = parseIntQuery(r, "max_h", 0, 0, 4096);
  // The default follows "extend": such a viewer gets audio only when it asks for it, others unless
  // they decline it.
  c.Audio = parseBoolQuery(r, "audio", !extend);
  c.PreferUDP = parseBoolQuery(r, "udp", false);
  c.Chroma444 = parseBoolQuery(r, "chroma444", false);
  c.AudioOpus = AsciiLower(TrimSpace(r.QueryValue("audio_codec"))) == "opus";
  c.AudioKbps = parseIntQuery(r, "audio_kbps", kOpusDefaultKbps, kOpusMinKbps, kOpusMaxKbps);
  return c;
}

// Edits cfg in place and reports which tasks must restart; the caller holds the config lock. A key
// that is absent or of the wrong JSON type leaves its field alone, and repeating the current value
// restarts nothing.
ConfigChange applyConfigMessage(StreamConfig& cfg, const nlohmann::json& msg) {
  ConfigChange ch;
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_number()) return std::nullopt;
    return asInt(*it);
  };
  auto boolean = [&](const char* key) -> std::optional<bool> {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto set = [&](std::int64_t& field, std::int64_t v) {
    if (field == v) return false;
    field = v;
    ch.videoRestart = true;
    return true;
  };
  if (auto v = number("fps")) set(cfg.FPS, std::max<std::int64_t>(*v, 15));
  if (auto v = number("bitrate")) set(cfg.Bitrate, std::max<std::int64_t>(*v, 2));
  // Clamped before it is compared, so asking for 20 while on 15 is no change.
  if (auto v = number("monitor"))
    ch.monitorChanged = set(cfg.Monitor, std::clamp<std::int64_t>(*v, 0, 15));
  if (auto v = number("max_w")) set(cfg.MaxW, std::clamp<std::int64_t>(*v, 0, 4096));
  if (auto v = number("max_h")) set(cfg.MaxH, std::clamp<std::int64_t>(*v, 0, 4096));
  if (auto v = boolean("chroma444"); v && *v != cfg.Chroma444) {
    cfg.Chroma444 = *v;
    ch.videoRestart = true;
  }
  if (auto it = msg.find("codec"); it != msg.end() && it->is_string()) {
    const std::string codec = AsciiLower(it->get_ref<const std::string&>());
    if ((codec == "hevc" || codec == "h264") && codec != cfg.Codec) {
      cfg.Codec = codec;
      ch.videoRestart = true;
    }
  }
  // Audio on or off starts or stops the recorder, as does a change of what it is encoded to.
  if (auto v = boolean("audio"); v && *v != cfg.Audio) {
    cfg.Audio = *v;
    ch.audioRestart = true;
  }
  if (auto it = msg.find("audio_codec"); it != msg.end() && it->is_string()) {
    const std::string codec = AsciiLower(it->get_ref<const std::string&>());
    // Other codec names are ignored, so the current choice stays.
    if ((codec == "opus" || codec == "pcm") && (codec == "opus") != cfg.AudioOpus) {
      cfg.AudioOpus = codec == "opus";
      ch.audioRestart = true;
    }
  }
  if (auto v = number("audio_kbps")) {
    const std::int64_t kbps = std::clamp(*v, kOpusMinKbps, kOpusMaxKbps);
    if (kbps != cfg.AudioKbps) {
      cfg.AudioKbps = kbps;
      // A new bitrate is stored even under PCM but restarts audio only under Opus. The codec was
      // handled above, so a message that sets both is judged by its new codec. The "or" keeps a
      // restart already asked for.
      ch.audioRestart = ch.audioRestart || cfg.AudioOpus;
    }
  }
  // Here an unsupported rate leaves the current one, where the query would fall back to 24000.
  if (auto v = number("audio_sr");
      v && (*v == 6000 || *v == 12000 || *v == 24000 || *v == 48000) && *v != cfg.AudioSR) {
    cfg.AudioSR = *v;
    ch.audioRestart = true;
  }
  if (auto v = boolean("udp")) {
    cfg.PreferUDP = *v;
    // Set even when the preference is unchanged, so that the caller answers each such request with
    // a "transport" message.
    ch.udp = *v;
  }
  return ch;
}

std::uint32_t randomUint32() {
  std::uint8_t b[4] = {};
  RAND_bytes(b, sizeof b);
  // Dropping the top bit and turning 0 into 1 keeps the result within 1 to 2147483647: 0x80000000
  // masks to 0 and comes back as 1.
  const std::uint32_t v = ReadBigEndian32(b) & 0x7FFFFFFF;
  return v == 0 ? 1 : v;
}

}  // namespace qrc

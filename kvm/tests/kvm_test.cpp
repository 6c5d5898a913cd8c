// The link's rules without sockets: a recording injector and a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvm/internal/kvm_link.h"
#include "kvm/kvm.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Records every injector call as a line.
class RecordingInjector : public KVMInjector {
 public:
  // Codes used by the tests below: 1 motion, 2 press, 3 release, 6 wheel.
  void SendMouseRel(int code, int button, std::int64_t dx, std::int64_t dy,
                    std::int64_t wheel) override {
    add("rel " + std::to_string(code) + " " + std::to_string(button) + " " + std::to_string(dx) +
        " " + std::to_string(dy) + " " + std::to_string(wheel));
  }
  void SendMouseMove(std::int64_t dx, std::int64_t dy, std::int64_t x, std::int64_t y,
                     const kvmBounds&) override {
    // Step and resulting position are both recorded, so a test sees the motion passed on as well
    // as the link's own idea of where the pointer is.
    add("move " + std::to_string(dx) + " " + std::to_string(dy) + " " + std::to_string(x) + " " +
        std::to_string(y));
  }
  void SetCursorPosPx(std::int64_t x, std::int64_t y, const kvmBounds&) override {
    add("place " + std::to_string(x) + " " + std::to_string(y));
  }
  void HideReceiverCursor(const std::string& edge, const kvmBounds&, double) override {
    add("hide " + edge);
  }
  void SendKeyRaw(std::int64_t vk, std::int64_t evdev, const std::string& name,
                  bool down) override {
    // An empty name leaves two spaces in a row, as in "key 65 30  0"; expected lines have to keep
    // them.
    add("key " + std::to_string(vk) + " " + std::to_string(evdev) + " " + name + " " +
        (down ? "1" : "0"));
  }
  bool SetClipboard(const std::string& text) override {
    add("clip " + std::to_string(text.size()));
    // Declining makes the link hand the text to the fixture's writeClipboard, where the clipboard
    // tests wait for it.
    return false;
  }
  void Close() override {}

  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    // Empties the record as it returns it, so the next comparison sees later calls and no earlier
    // ones.
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  // Needed because the link's watch task injects releases while the test thread reads.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A link on one 1920x1080 monitor with everything it reaches recorded.
struct Fixture {
  std::shared_ptr<RecordingInjector> inj = std::make_shared<RecordingInjector>();
  // Guards `now` and the recorded vectors below, which the link's callbacks touch from its own
  // tasks.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> sent;
  std::vector<bool> status;  // inbound status writes
  std::vector<std::string> written;
  // Stands still until a test calls Advance, so the guard and silence times do not depend on how
  // fast the test runs.
  KVMLink::Clock::time_point now = KVMLink::Clock::now();
  // Asked when the link reads the local clipboard; a test can swap in a slow one before it
  // crosses.
  std::function<std::string()> clipboard = [] { return std::string("local clip"); };
  std::shared_ptr<KVMLink> link;
  std::atomic<int> ended{0};  // calls of the link's end

  // Without a grant the link acts for the local token. The callbacks given to the link hold a
  // pointer to this fixture, so it must not be moved or copied.
  explicit Fixture(std::optional<PeerSessionGrant> grant = std::nullopt,
                   std::chrono::milliseconds leaveWait = 25ms,
                   std::optional<std::int64_t> expiresAt = std::nullopt) {
    KVMDeps deps;
    deps.version = "9.9.9";
    deps.monitors = [] {
      return std::vector<MonitorInfo>{MakeMonitor(0, "M", 0, 0, 1920, 1080, 60, true)};
    };
    deps.setInboundLock = [this](bool a) {
      std::lock_guard lk(mu);
      status.push_back(a);
    };
    deps.readClipboard = [this] { return clipboard(); };
    deps.writeClipboard = [this](std::string t) {
      std::lock_guard lk(mu);
      written.push_back(std::move(t));
      cv.notify_all();
    };
    KVMLink::Options opts;
    // How long a leave message is held back for the clipboard text; a text that comes later gets a
    // message of its own.
    opts.leaveClipWait = leaveWait;
    opts.lateClipWait = 2000ms;
    opts.now = [this] {
      std::lock_guard lk(mu);
      return now;
    };
    opts.endLink = [this] { ++ended; };
    opts.expiresAt = expiresAt;
    // Real time, unlike `now`: the watch task wakes every 10 ms and then looks at the test's
    // clock.
    opts.watchEvery = 10ms;
    link = std::make_shared<KVMLink>(
        inj, std::move(grant), deps,
        [this](json m) {
          std::lock_guard lk(mu);
          sent.push_back(std::move(m));
          cv.notify_all();
        },
        opts);
  }
  // Ends the link before the members go, since its callbacks still use the mutex and the vectors.
  ~Fixture() { link->End(); }

  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu);
    // Nothing is woken by this; the watch task notices at its next round.
    now += d;
  }
  // Goes through text on purpose, so the tests also cover parsing and the check of member types.
  void Text(const json& m) { link->OnText(m.dump()); }
  void Enter(const std::string& edge, double pos, std::uint32_t gen = 1) {
    Text({{"type", "kvm_enter"}, {"edge", edge}, {"pos", pos}, {"gen", gen}});
  }
  void Move(int dx, int dy) { Text({{"type", "kvm_move"}, {"dx", dx}, {"dy", dy}}); }
  void Key(int vk, int evdev, bool down, const std::string& name = "") {
    Text({{"type", "kvm_key"}, {"vk", vk}, {"evdev", evdev}, {"key", name}, {"down", down}});
  }
  // The first message of this type, waiting for it up to a deadline.
  std::optional<json> WaitSent(const std::string& type, std::chrono::milliseconds wait = 3000ms) {
    std::unique_lock lk(mu);
    std::optional<json> found;
    // The callback that stores a message also signals, so a message already there is found at once
    // and a later one wakes the wait.
    cv.wait_for(lk, wait, [&] {
      for (const auto& m : sent) {
        // Takes the first match and leaves it in `sent`; asking again for the same type returns
        // the same message.
        if (m.value("type", "") == type) return found = m, true;
      }
      return false;
    });
    return found;
  }
  // Does not wait, so it suits checks after the message in question has arrived.
  std::size_t Count(const std::string& type) {
    std::lock_guard lk(mu);
    return std::count_if(sent.begin(), sent.end(),
                         [&](const json& m) { return m.value("type", "") == type; });
  }
};

TEST(KVMGeometry, EntryPoints) {
  const kvmBounds b{0, 0, 1920, 1080};
  struct Case {
    std::string edge;
    double pos;
    std::string wantEdge;
    std::int64_t x, y;
  } cases[] = {
      {"Right ", 0, "right", 1905, 540},  // pos 0 means the middle
      {"left", 0.001, "left", 14, 21},    // raised to 0.02
      {"top", 0.25, "top", 480, 14},      {"BOTTOM", 1.5, "bottom", 1881, 1065},  // lowered to 0.98
      {"diagonal", 0.5, "left", 14, 540},  // unknown edges are the left one
      {"left", -3, "left", 14, 21},
  };
  for (const auto& c : cases) {
    const auto e = kvmEntryPoint(c.edge, c.pos, b);
    EXPECT_EQ(e.edge, c.wantEdge) << c.edge;
    EXPECT_EQ(e.x, c.x) << c.edge << " " << c.pos;
    EXPECT_EQ(e.y, c.y) << c.edge << " " << c.pos;
  }
  // Offset bounds and a degenerate height.
  const auto e = kvmEntryPoint("right", 0.5, {-100, 50, 100, 51});
  // The last column is 99, and 99 - 14 = 85.
  EXPECT_EQ(e.x, 85);
  // The height is one pixel: 50 + 0.5 * 1 is cut to 50, inside the bounds.
  EXPECT_EQ(e.y, 50);
}

TEST(KVMGeometry, BoundsOfMonitors) {
  // Without monitors a Full HD screen at the origin is assumed, so later arithmetic has a size to
  // work with.
  EXPECT_EQ(computeKVMVirtualBounds({}), (kvmBounds{0, 0, 1920, 1080}));
  auto a = MakeMonitor(0, "A", 0, 0, 2560, 1440, 60, true);
  a.LogicalWidth = 1280, a.LogicalHeight = 720;  // scaled: the logical size counts
  auto b = MakeMonitor(1, "B", 1280, -200, 1024, 768, 60, false);
  // Monitor b spans 1280 to 2304 across and -200 to 568 down; the box reaches to 720 because a is
  // lower.
  EXPECT_EQ(computeKVMVirtualBounds({a, b}), (kvmBounds{0, -200, 2304, 720}));
  auto empty = MakeMonitor(0, "Z", 10, 20, 0, 0, 60, true);
  // A monitor without a size counts as 1920x1080 at its own offset: 10 + 1920 and 20 + 1080.
  EXPECT_EQ(computeKVMVirtualBounds({empty}), (kvmBounds{10, 20, 1930, 1100}));
}

TEST(KVMDatagrams, ParsingAndAnswers) {
  const std::vector<std::uint8_t> token = {1, 2, 3, 4, 5, 6, 7, 8};
  // Builds prefix and kind, then the token, then the payload, in wire order.
  auto dg = [&](std::string head, std::vector<std::uint8_t> rest = {}) {
    std::vector<std::uint8_t> d(head.begin(), head.end());
    d.insert(d.end(), token.begin(), token.end());
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
  };
  EXPECT_TRUE(ParseKVMDatagram(dg("QVK0")));
  EXPECT_TRUE(ParseKVMDatagram(dg("QVKP")));
  EXPECT_FALSE(ParseKVMDatagram(dg("QVKA")));  // our own answer kind is not taken
  EXPECT_FALSE(ParseKVMDatagram(dg("QVX0")));
  auto shortOne = dg("QVK0");
  // 11 bytes, one less than the shortest datagram.
  shortOne.pop_back();
  EXPECT_FALSE(ParseKVMDatagram(shortOne));
  EXPECT_FALSE(ParseKVMDatagram(dg("QVKM", std::vector<std::uint8_t>(15))));  // 27 bytes
  // The payload has 18 bytes where 16 are needed; the two trailing ones are ignored.
  const auto m = ParseKVMDatagram(
      dg("QVKM", {0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xF6, 0, 0, 1, 0, 9, 9}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->gen, 7u);
  // The sequence is unsigned while the position is signed: 0xFFFFFFF6 below reads as -10.
  EXPECT_EQ(m->seq, 0xFFFFFFFEu);
  EXPECT_EQ(m->x, -10);
  EXPECT_EQ(m->y, 256);
  const auto r = kvmDatagramReply('A', m->token);
  EXPECT_EQ(std::string(r.begin(), r.begin() + 4), "QVKA");
  EXPECT_TRUE(std::equal(token.begin(), token.end(), r.begin() + 4));
}

TEST(KVMLink, HelloNamesUdpOnlyWithAPort) {
  Fixture f;
  // The small bytes check that each one is printed with two digits.
  const std::array<std::uint8_t, 8> t = {0xab, 0, 1, 2, 3, 4, 5, 0xff};
  const auto h = f.link->Hello(40000, t);
  EXPECT_EQ(h["type"], "kvm_hello");
  EXPECT_EQ(h["os"], "linux");
  EXPECT_EQ(h["version"], "9.9.9");
  EXPECT_EQ(h["udp_token"], "ab000102030405ff");
  EXPECT_EQ(h["udp_port"], 40000);
  EXPECT_EQ(h["bounds"], (json{{"min_x", 0}, {"min_y", 0}, {"max_x", 1920}, {"max_y", 1080}}));
  // Port 0 means there is no UDP socket, so the token is left out along with the port.
  const auto noUdp = f.link->Hello(0, t);
  EXPECT_FALSE(noUdp.contains("udp_port"));
  EXPECT_FALSE(noUdp.contains("udp_token"));
}

TEST(KVMLink, EnterPlacesAcknowledgesAndMarksActive) {
  Fixture f;
  // Spelling and position are normalised: "Right " becomes the right edge and 0 its middle, hence
  // 1905, 540.
  f.Enter("Right ", 0, 42);
  const auto ack = f.WaitSent("kvm_enter_ack");
  ASSERT_TRUE(ack);
  // The generation comes back unchanged, so the peer can tell which crossing was placed.
  EXPECT_EQ(*ack, (json{{"type", "kvm_enter_ack"}, {"x", 1905}, {"y", 540}, {"gen", 42}}));
  EXPECT_EQ(f.inj->Take(), std::vector<std::string>{"place 1905 540"});
  EXPECT_EQ(f.status, std::vector<bool>{true});
  EXPECT_TRUE(f.link->State().active);
}

TEST(KVMLink, PushOutNeedsTheGuardTimeAndEightPixels) {
  Fixture f;
  f.Enter("left", 0.5);
  // From x 14 a step of -20 stops at 0; the pointer does not leave the bounds.
  f.Move(-20, 0);  // to the edge
  // Five pushes of 5 pixels would be 25, far past the limit, but they fall within the guard time
  // and do not count.
  for (int i = 0; i < 5; ++i) {
    f.Advance(40ms);  // up to 200 ms: inside the guard
    f.Move(-5, 0);
    EXPECT_TRUE(f.link->State().active);
  }
  f.Advance(50ms);
  f.Move(-4, 0);
  EXPECT_TRUE(f.link->State().active);
  // 250 ms after the crossing the count starts from zero, so it is 4 here; the next 4 make 8 and
  // the link leaves.
  EXPECT_EQ(f.link->State().push, 4);
  f.Move(-4, 0);
  EXPECT_FALSE(f.link->State().active);
  const auto leave = f.WaitSent("kvm_leave");
  ASSERT_TRUE(leave);
  // The position goes out as a fraction of the edge: y is still 540 of 1080.
  EXPECT_DOUBLE_EQ((*leave)["pos"].get<double>(), 540.0 / 1080.0);
  EXPECT_EQ((*leave)["clipboard"], "local clip");
  auto calls = f.inj->Take();
  EXPECT_EQ(calls.back(), "hide left");
  // Inactive: motion passes through unchanged, no edge logic.
  f.Move(-4, 0);
  EXPECT_EQ(f.inj->Take(), std::vector<std::string>{"move -4 0 0 540"});
}

TEST(KVMLink, MotionAwayFromTheEdgeResetsThePush) {
  Fixture f;
  f.Enter("right", 0.5);
  f.Move(100, 0);  // inside the guard: to the edge, no push counted
  // 1905 + 100 is held at 1919, and the excess is not kept for later.
  EXPECT_EQ(f.link->State().push, 0);
  f.Advance(300ms);
  f.Move(5, 0);
  EXPECT_EQ(f.link->State().push, 5);
  f.Move(0, 3);
  // A step along the edge without pushing against it clears the count.
  EXPECT_EQ(f.link->State().push, 0);
  f.Move(7, 0);
  // 7 is under the limit of 8. Without the reset the sum would be 5 + 7 = 12 and the link would
  // have left.
  EXPECT_TRUE(f.link->State().active);
  EXPECT_EQ(f.link->State().x, 1919);
}

TEST(KVMLink, AccumulatedMotionDropsStaleSequencesAndGenerations) {
  Fixture f;
  f.Enter("left", 0.5, 3);
  f.inj->Take();
  // The values are totals since the crossing, not steps. From the entry at 14, 540 the total 100,
  // 10 leads to 114, 550.
  f.link->OnAccumulatedMotion(3, 9, 100, 10);
  f.link->OnAccumulatedMotion(3, 7, 50, 50);  // older sequence
  // The sequence is newer than 9, but generation 2 belongs to another crossing, so it is dropped
  // all the same.
  f.link->OnAccumulatedMotion(2, 10, 0, 0);   // another crossing's
  f.link->OnAccumulatedMotion(3, 9, 200, 0);  // repeated sequence
  // The step is the difference from the last accepted total, 90 - 100 = -10. A lost datagram is
  // made up for by the next one.
  f.link->OnAccumulatedMotion(3, 11, 90, 10);
  EXPECT_EQ(f.inj->Take(), (std::vector<std::string>{"move 100 10 114 550", "move -10 0 104 550"}));
  // The same through a binary frame (kind 5), big-endian.
  const std::vector<std::uint8_t> frame = {5, 0, 0, 0, 3, 0, 0, 0, 12, 0, 0, 0, 91, 0, 0, 0, 10};
  f.link->OnBinary(frame);
  EXPECT_EQ(f.inj->Take(), std::vector<std::string>{"move 1 0 105 550"});
  // Not active: nothing.
  f.Text({{"type", "kvm_leave_force"}});
  f.inj->Take();
  // Generation and sequence would fit; it is dropped because the crossing is over.
  f.link->OnAccumulatedMotion(3, 20, 300, 10);
  EXPECT_TRUE(f.inj->Take().empty());
}

TEST(KVMLink, SecureAttentionIsDroppedForPeersWithoutUac) {
  PeerSessionGrant peer;
  peer.can_input = true;
  PeerSessionGrant uacPeer = peer;
  uacPeer.can_uac = true;
  struct Case {
    std::string what;
    std::optional<PeerSessionGrant> grant;
    // A pair may give either code and leave the other 0; the link has to recognise the modifier
    // from both forms.
    std::vector<std::pair<int, int>> held;  // (vk, evdev) pressed first
    int vk, evdev;
    std::string name;
    // Whether the last key should reach the injector.
    bool injected;
  } cases[] = {
      {"left ctrl+alt, delete by VK", peer, {{162, 0}, {164, 0}}, 46, 0, "", false},
      {"right ctrl+alt by evdev, delete by evdev", peer, {{0, 97}, {0, 100}}, 0, 111, "", false},
      {"generic control VK", peer, {{17, 0}, {18, 0}}, 46, 0, "", false},
      {"delete by name only", peer, {{162, 0}, {165, 0}}, 0, 0, "Delete", false},
      {"a combination in a name", peer, {}, 0, 0, "ctrl+alt+Delete", false},
      {"alt last, after ctrl and delete", peer, {{162, 0}, {46, 0}}, 164, 0, "", false},
      {"ctrl only", peer, {{162, 0}}, 46, 0, "", true},
      {"local token", std::nullopt, {{162, 0}, {164, 0}}, 46, 0, "", true},
      {"peer with uac", uacPeer, {{162, 0}, {164, 0}}, 46, 0, "", true},
  };
  for (const auto& c : cases) {
    Fixture f(c.grant);
    for (auto [vk, ev] : c.held) {
      f.Key(vk, ev, true);
    }
    // Drops the modifier presses, so the count below covers the last key alone.
    f.inj->Take();
    f.Key(c.vk, c.evdev, true, c.name);
    // The release is sent too: a press that was held back must not be followed by a lone release.
    // An accepted key gives two calls, a refused one none.
    f.Key(c.vk, c.evdev, false, c.name);
    EXPECT_EQ(f.inj->Take().size(), c.injected ? 2u : 0u) << c.what;
  }
}

TEST(KVMLink, SecureAttentionFollowsTheDesktopsKeysOverEveryLink) {
  PeerSessionGrant guest;
  guest.can_input = true;
  {
    // Held by one link, completed by another.
    Fixture a(guest), b(guest);
    // Held through link a and never through b, yet b has to take it into account because both act
    // on one desktop.
    a.Key(162, 0, true, "ctrl");
    a.Key(164, 0, true, "alt");
    b.Key(46, 0, true, "delete");
    EXPECT_TRUE(b.inj->Take().empty());
  }
  {
    // Released under another name: the key the desktop holds stays booked (the recording
    // injector, as the helper, presses a key known by name only by its keysym).
    Fixture f(guest);
    for (auto [vk, name] : {std::pair{200, "ctrl"}, std::pair{201, "alt"}}) {
      f.Key(vk, 0, true, name);
      // Same virtual key but another name. Taking the key out of the book here would hide a
      // modifier that the desktop still holds.
      f.Key(vk, 0, false, "b");
    }
    EXPECT_EQ(f.link->State().heldKeys, 2u);
    f.inj->Take();
    f.Key(46, 0, true, "delete");
    EXPECT_TRUE(f.inj->Take().empty());
    // At the end, let go as pressed.
    f.link->End();
    auto calls = f.inj->Take();
    std::sort(calls.begin(), calls.end());
    // The release uses the name from the press, not the later "b".
    EXPECT_EQ(calls, (std::vector<std::string>{"key 200 0 ctrl 0", "key 201 0 alt 0"}));
  }
  {
    // A full book: the next press is not injected at all.
    Fixture f(guest);
    for (std::size_t i = 0; i < InputBook::kMaxHeldKeys; ++i) {
      const char32_t cp = 0x100 + static_cast<char32_t>(i);  // keys of names only, two bytes each
      // Builds the UTF-8 form by hand: 0x100 gives the bytes 0xC4 and 0x80. With both codes 0 the
      // name alone tells these keys apart, so each one takes a place in the book.
      f.Key(0, 0, true, std::string{char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))});
    }
    EXPECT_EQ(f.link->State().heldKeys, InputBook::kMaxHeldKeys);
    f.inj->Take();
    f.Key(162, 0, true, "ctrl");
    // A key that cannot be booked could not be released at the end either, so it is not pressed.
    EXPECT_TRUE(f.inj->Take().empty());
  }
}

TEST(KVMLink, EndReleasesEverythingHeldAndCoolsDown) {
  Fixture f;
  f.Enter("left", 0.5);
  f.Key(65, 0, true);           // by VK: evdev filled in
  f.Key(0, 30, true);           // same key by evdev: the same id (VK 65)
  f.Key(0, 0, true, "Return");  // by name only
  f.Key(0, 200, true);          // evdev unknown to the tables
  f.Key(0, 16, true, "a");      // another layout: the key of Q types "a", and is let go as "a"
  f.link->OnBinary(std::vector<std::uint8_t>{2, 1, 1});  // right button
  f.Text({{"type", "kvm_btn"}, {"button", "middle"}, {"down", true}});
  // Five presses but four keys, since the first two are one.
  EXPECT_EQ(f.link->State().heldKeys, 4u);
  EXPECT_EQ(f.link->State().heldButtons, 2u);
  f.inj->Take();
  f.link->End();
  auto calls = f.inj->Take();
  // The order of the releases is not part of the rule, so both sides are compared sorted.
  std::sort(calls.begin(), calls.end());
  // Codes the peer left out are filled in where the tables know them: 65 gets 30, and 16 gets 81.
  // The unknown 200 goes back without a virtual key.
  EXPECT_EQ(calls, (std::vector<std::string>{"key 0 0 Return 0", "key 0 200  0", "key 65 30  0",
                                             "key 81 16 a 0", "rel 3 1 0 0 0", "rel 3 2 0 0 0"}));
  EXPECT_EQ(f.status.back(), false);
  // The first call emptied the book, so the fixture's own End in its destructor does nothing more
  // either.
  f.link->End();  // twice: nothing more
  EXPECT_TRUE(f.inj->Take().empty());
}

TEST(KVMLink, ForceLeaveReleasesAndWritesCooldown) {
  Fixture f;
  f.Enter("top", 0.5);
  f.Key(16, 0, true);
  f.inj->Take();
  f.Text({{"type", "kvm_leave_force"}});
  // The key is let go, but the pointer is not parked: no "hide" line is expected.
  EXPECT_EQ(f.inj->Take(), std::vector<std::string>{"key 16 42  0"});
  EXPECT_EQ(f.status, (std::vector<bool>{true, false}));
  EXPECT_FALSE(f.link->State().active);
  // The peer asked for this itself, so it gets no leave message back.
  EXPECT_EQ(f.Count("kvm_leave"), 0u);
}

TEST(KVMLink, ClipboardFromThePeer) {
  Fixture f;
  // One byte over 256 KiB. It is refused as a whole and not cut; the empty text is refused as
  // well.
  f.Text({{"type", "kvm_clip"}, {"clipboard", std::string(262145, 'x')}});
  f.Text({{"type", "kvm_clip"}, {"clipboard", ""}});
  f.Text({{"type", "kvm_clip"}, {"clipboard", std::string(262144, 'y')}});
  std::unique_lock lk(f.mu);
  ASSERT_TRUE(f.cv.wait_for(lk, 3s, [&] { return !f.written.empty(); }));
  // The write callback needs this mutex, so a wrong extra text could not be recorded while the
  // test held it.
  lk.unlock();
  std::this_thread::sleep_for(50ms);  // a wrongly accepted one would have come too
  lk.lock();
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_EQ(f.written[0].size(), 262144u);
}

TEST(KVMLink, ClipboardTextsAreSetInOrderAndTheLastOneStays) {
  Fixture f;
  for (int i = 0; i < 20; ++i)
    f.Text({{"type", "kvm_clip"}, {"clipboard", std::to_string(100 + i)}});
  std::unique_lock lk(f.mu);
  ASSERT_TRUE(
      f.cv.wait_for(lk, 3s, [&] { return !f.written.empty() && f.written.back() == "119"; }));
  // Skipped ones are fine; an older text after a newer one is not.
  EXPECT_TRUE(std::is_sorted(f.written.begin(), f.written.end()));
}

TEST(KVMLink, LateClipboardFollowsTheLeave) {
  // The leave waits 5 ms and the clipboard needs 100 ms, so the leave has to go out without it.
  Fixture f(std::nullopt, 5ms);
  f.clipboard = [] {
    std::this_thread::sleep_for(100ms);
    return std::string("slow text");
  };
  f.Enter("bottom", 0.5);
  f.Advance(300ms);
  // Reaches the bottom edge after the guard time; the next 10 pixels alone are over the limit of
  // 8.
  f.Move(0, 20);
  f.Move(0, 10);
  const auto leave = f.WaitSent("kvm_leave");
  ASSERT_TRUE(leave);
  // Empty stands for "not ready yet" here; the text follows in its own message.
  EXPECT_EQ((*leave)["clipboard"], "");
  const auto clip = f.WaitSent("kvm_clip");
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)["clipboard"], "slow text");
}

TEST(KVMLink, PingAndUndecodableMessages) {
  Fixture f;
  f.Text({{"type", "kvm_ping"}, {"t", {{"a", 1}}}});
  const auto pong = f.WaitSent("kvm_pong");
  ASSERT_TRUE(pong);
  // An object comes back as an object; the link does not look into it.
  EXPECT_EQ((*pong)["t"], (json{{"a", 1}}));
  // Wrong member types spoil the whole message; bad JSON and short frames are ignored.
  f.Text({{"type", "kvm_enter"}, {"edge", 3}});
  f.Text({{"type", "kvm_enter"}, {"gen", -1}});
  // 1.5 is a number but no integer, which counts as a wrong type.
  f.Text({{"type", "kvm_move"}, {"dx", 1.5}, {"dy", 0}});
  f.link->OnText("{not json");
  for (auto frame : std::vector<std::vector<std::uint8_t>>{
           {}, {1, 0, 1, 0}, {2, 1}, {3, 0}, {4, 0, 65, 0, 0}, {5, 0}, {9, 9, 9}}) {
    f.link->OnBinary(frame);
  }
  EXPECT_TRUE(f.inj->Take().empty());
  EXPECT_FALSE(f.link->State().active);
  // A huge step is clamped, not overflowed.
  f.Enter("left", 0.5);
  // Adding these to the position directly would overflow a 64-bit integer; the result has to be
  // the corner 1919, 0.
  f.Text({{"type", "kvm_move"}, {"dx", INT64_MAX}, {"dy", INT64_MIN}});
  EXPECT_EQ(f.link->State().x, 1919);
  EXPECT_EQ(f.link->State().y, 0);
}

// Waits (really) for the link's watch task to see what the test's clock says.
bool eventually(const std::function<bool()>& cond) {
  // Real time, because the condition depends on a running task and the test's clock may stand
  // still.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(KVMLink, ASilentPeerLetsGoAndThenLosesTheLink) {
  Fixture f;
  f.Enter("left", 0.5);
  f.Key(160, 0, true);
  f.link->OnBinary(std::vector<std::uint8_t>{2, 2, 1});  // middle button
  f.inj->Take();
  // Heard from (a UDP ping) just before the bound: nothing goes.
  f.Advance(KVMLink::kReleaseAfterSilence - 100ms);
  f.link->NoteHeard();
  f.Advance(200ms);
  // Several rounds of the 10 ms watch, enough for a wrong release to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.link->State().heldKeys, 1u);
  // Silent past the bound: released, and the link lives on.
  f.Advance(KVMLink::kReleaseAfterSilence);
  ASSERT_TRUE(eventually([&] { return f.link->State().heldKeys == 0; }));
  auto calls = f.inj->Take();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"key 160 42  0", "rel 3 2 0 0 0"}));
  // The shorter bound frees keys and buttons and leaves the connection alone.
  EXPECT_EQ(f.ended, 0);
  // Silent past the longer bound: the link ends, once.
  f.Advance(KVMLink::kEndAfterSilence);
  ASSERT_TRUE(eventually([&] { return f.ended == 1; }));
  std::this_thread::sleep_for(50ms);
  // The watch could fire again while the peer stays silent, so the count is checked a second time.
  EXPECT_EQ(f.ended, 1);
}

TEST(KVMLink, TheGrantsExpiryEndsTheLink) {
  // The expiry is in seconds of the system clock since 1970, not on the clock that Advance moves.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  Fixture later(std::nullopt, 25ms, now + 3600);
  Fixture past(std::nullopt, 25ms, now - 1);
  ASSERT_TRUE(eventually([&] { return past.ended == 1; }));
  // Checked after the expired link has ended, so the watch has had time to run.
  EXPECT_EQ(later.ended, 0);
}

TEST(KVMLink, ATextMessageOverOneMebibyteIsDroppedUnread) {
  Fixture f;
  std::string big = R"({"type":"kvm_ping","t":")";
  // The filling alone has the full limit, so with the frame around it the message is too long.
  big += std::string(kKVMMaxTextBytes, 'x') + R"("})";
  f.link->OnText(big);
  std::string fits = R"({"type":"kvm_ping","t":")";
  // The 2 is for the closing quote and brace, which makes the message exactly as long as the
  // limit; that length still passes.
  fits += std::string(kKVMMaxTextBytes - fits.size() - 2, 'y') + R"("})";
  ASSERT_EQ(fits.size(), kKVMMaxTextBytes);
  f.link->OnText(fits);
  const auto pong = f.WaitSent("kvm_pong");
  ASSERT_TRUE(pong);
  // The answer belongs to the second message, as the first was filled with "x".
  EXPECT_EQ((*pong)["t"].get<std::string>()[0], 'y');
  EXPECT_EQ(f.Count("kvm_pong"), 1u);
}

TEST(KVMLink, RefresherRewritesActiveWhileMoving) {
  Fixture f;
  f.Enter("left", 0.5);
  // Lets the status written at the crossing grow old, so that the next motion causes a rewrite.
  f.Advance(500ms);
  f.Move(3, 0);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    {
      // The lock is held for the look alone, since the rewrite comes from another task and needs
      // it too.
      std::lock_guard lk(f.mu);
      if (f.status.size() >= 2) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(f.status, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace qrc

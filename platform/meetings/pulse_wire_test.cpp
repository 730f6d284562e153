// The sound server's client lists over the native protocol: the tagged-value
// reader, where the server and the cookie are looked for, and the whole
// client against a scripted server on a temporary Unix socket that answers
// with well-formed and with broken bytes.
#include "platform/meetings/pulse_wire.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/testing.hpp"
#include "platform/meetings/audio_clients.hpp"

namespace platform::meetings::pulse_wire {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// ---- bytes as the server writes them ----------------------------------------

std::string be32(std::uint32_t v) {
  // Each cast keeps only the low 8 bits of the shifted value, so the four bytes go out most
  // significant first: be32(0x01020304) gives 01 02 03 04.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Each helper writes the one-byte tag the reader checks before the value. u32(5) is "L" followed
// by 00 00 00 05, five bytes in all, which is why the "wrong tag" case can swap the first five
// bytes of a record for "B" + be32(5).
std::string u32(std::uint32_t v) { return "L" + be32(v); }
std::string u8(std::uint8_t v) { return std::string("B") + static_cast<char>(v); }
// A 64-bit value goes as its high word, then its low word: usec(5) is "U", 00 00 00 00, 00 00 00
// 05.
std::string usec(std::uint64_t v) {
  return "U" + be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}
// A string is its bytes closed by a NUL; the reader refuses "thello", which has no NUL.
std::string text(const std::string& s) { return "t" + s + std::string(1, '\0'); }
// A lone "N" reads as an absent string (s2 below becomes nullopt), and it also closes a property
// list.
const std::string none = "N";
// Booleans are a tag byte with no payload; the reader refuses any other byte in that place, such
// as "2".
std::string boolean(bool b) { return b ? "1" : "0"; }
// Tag "a", two single bytes, then a 32-bit value; the reader refuses the same bytes when the last
// value is missing.
std::string sample_spec() { return std::string("a") + '\x03' + '\x02' + be32(48000); }
// The byte after "m" is the channel count, followed by that many one-byte entries; "too many
// channels" overwrites that count with 0x21.
std::string channel_map() { return std::string("m") + '\x02' + '\x01' + '\x02'; }
// The count byte 2 matches the two 32-bit values after it; with one value missing, the reader
// refuses the list.
std::string cvolume() { return std::string("v") + '\x02' + be32(0x10000) + be32(0x10000); }
// The value length is written twice, once as a u32 and once inside the "x" arbitrary value, so the
// reader can refuse lengths that disagree or run past the end. prop("a.b", "c\0") gives t a.b NUL,
// L 00000002, x 00000002, c NUL.
std::string prop(const std::string& key, const std::string& value) {
  const auto size = static_cast<std::uint32_t>(value.size());
  return text(key) + u32(size) + "x" + be32(size) + value;
}
// An empty list is just "P" then "N", as format_info and the unnamed client use.
std::string proplist(const std::vector<std::pair<std::string, std::string>>& text_props) {
  std::string out = "P";
  // Each value gets a trailing NUL because the reader keeps only such values as text; the
  // TagReader test shows that a value without one ends up missing from the map.
  for (const auto& [k, v] : text_props) out += prop(k, v + std::string(1, '\0'));
  return out + none;
}
// The "f" tag must be followed by a u8-tagged byte and a property list; the TagReader test refuses
// both a missing list and an "L" in place of the "B".
std::string format_info() { return "f" + u8(1) + proplist({}); }

// These two properties are what the snapshot turns into a pid and a binary; the pid is sent as
// decimal text.
std::string process(int pid, const std::string& binary) {
  return proplist({{"application.process.id", std::to_string(pid)}, {"application.process.binary", binary}});
}

// The fields are in the order parse_list reads a client; the third field carries invalid_index.
std::string client_record(std::uint32_t index, const std::string& props) {
  return u32(index) + text("app") + u32(invalid_index) + text("protocol-native.c") + props;
}

// The fourth field is the owning client index, which the snapshot matches against the client
// records. The trailing booleans and format_info must all be present, or parse_list would stop
// short at our_version and at oldest_version.
std::string playback_record(std::uint32_t index, std::uint32_t client, const std::string& props, bool corked) {
  return u32(index) + text("call audio") + u32(invalid_index) + u32(client) + u32(0) + sample_spec() + channel_map() +
         cvolume() + usec(1000) + usec(2000) + none + text("protocol-native.c") + boolean(false) + props +
         boolean(corked) + boolean(true) + boolean(true) + format_info();
}

// The order differs from a playback stream: no boolean comes before the property list, and cvolume
// follows the corked flag. Read as version 21, these bytes leave fields over.
std::string record_record(std::uint32_t index, std::uint32_t client, const std::string& props, bool corked) {
  return u32(index) + text("call microphone") + u32(invalid_index) + u32(client) + u32(1) + sample_spec() +
         channel_map() + usec(1000) + usec(2000) + none + text("protocol-native.c") + props + boolean(corked) +
         cvolume() + boolean(false) + boolean(true) + boolean(true) + format_info();
}

// The header is 20 bytes: payload length, channel, and three zero words. ScriptedServer::talk
// reads the same header and takes the length from its first four bytes.
std::string frame(std::uint32_t channel, const std::string& payload) {
  return be32(static_cast<std::uint32_t>(payload.size())) + be32(channel) + be32(0) + be32(0) + be32(0) + payload;
}
// The tag is copied from the request so the client can match the answer to what it asked; error()
// does the same with command_error and a code.
std::string reply(std::uint32_t tag, const std::string& body) {
  return frame(command_channel, u32(command_reply) + u32(tag) + body);
}
std::string error(std::uint32_t tag, std::uint32_t code) {
  return frame(command_channel, u32(command_error) + u32(tag) + u32(code));
}

// ---- a scripted server ------------------------------------------------------

struct Seen {
  bool credentials = false;  // our uid came with the first packet
  // Set only when the auth packet holds exactly a version and a cookie of cookie_size bytes, with
  // nothing after them.
  std::optional<std::string> cookie;
  std::optional<std::uint32_t> version;
  // Every command in the order it arrived, over all connections.
  std::vector<std::uint32_t> commands;
  // Filled from the property list sent with command_set_client_name.
  Properties name;
};

// Ends an answer: the server closes the connection after the bytes before it.
const std::string hang_up = "\x01hang up";

// Answers every request with what `answer` returns for its command and tag
// (nothing when empty). One connection at a time, until destroyed.
class ScriptedServer {
 public:
  using Answer = std::function<std::string(std::uint32_t command, std::uint32_t tag)>;

  // The socket is bound and listening before the constructor returns, so a client made right after
  // it finds the socket. Binding fails if the path already exists, which is why
  // BrokenOrRefusingServersGiveNoList removes the socket between cases.
  ScriptedServer(const std::filesystem::path& path, Answer answer) : path_(path.string()), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    // SO_PASSCRED makes the kernel attach the sender's uid and pid to received data, which fill()
    // compares with our own.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    // A failed bind or listen only marks the test failed; the thread still starts and simply never
    // accepts.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 4) != 0)
      ADD_FAILURE() << "cannot listen on " << path_;
    // The thread starts last because serve() reads listener_.
    thread_ = std::thread([this] { serve(); });
  }
  // serve() and fill() check stop_ at least every 20 ms, so join() returns shortly after. The
  // listener is closed only after the join, because the thread polls it until then.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  // Returns a copy taken under the lock, so the test reads a consistent Seen while the server
  // thread may still be appending.
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Connections are served one after another: a second client waits in the backlog until talk()
  // returns for the first. The 20 ms poll timeout is what lets the loop notice stop_.
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
      talk(fd);
      ::close(fd);
    }
  }

  // Reads up to `n` bytes more; false when the client is gone or we stop.
  bool fill(int fd, std::string& in, std::size_t n, bool& creds) {
    // One read may bring more than n bytes, such as the start of the next frame; they stay in `in`
    // for the next round.
    while (in.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (stop_) return false;
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      iovec iov{buf, sizeof(buf)};
      // Room for exactly one ucred; the alignment is needed for the CMSG macros to walk the
      // buffer.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      const ssize_t got = ::recvmsg(fd, &msg, 0);
      // Zero means the client closed the connection, and negative means the read failed; either
      // ends talk().
      if (got <= 0) return false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred{};
          std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
          // Once any read for this packet carries our uid and pid, creds stays true for the rest
          // of the packet.
          creds = creds || (cred.uid == ::getuid() && cred.pid == ::getpid());
        }
      }
      in.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  // For each packet, talk() waits for the 20-byte header, then for the payload length given by its
  // first word, then parses the command and tag. A header starting 00 00 00 0A means 10 payload
  // bytes, so the second fill waits until 30 bytes are held.
  void talk(int fd) {
    std::string in;
    bool first = true;
    for (;;) {
      // Reset for each packet, so only the reads that made up the first packet decide
      // seen_.credentials.
      bool creds = false;
      if (!fill(fd, in, 20, creds)) return;
      const std::size_t length =
          (std::uint8_t(in[0]) << 24) | (std::uint8_t(in[1]) << 16) | (std::uint8_t(in[2]) << 8) | std::uint8_t(in[3]);
      if (!fill(fd, in, 20 + length, creds)) return;
      TagReader r(std::string_view(in).substr(20, length));
      std::uint32_t command = 0, tag = 0;
      // In a void function, a failed ASSERT returns from talk(), and serve() closes the
      // connection.
      ASSERT_TRUE(r.u32(command) && r.u32(tag));
      {
        std::lock_guard lock(mutex_);
        seen_.commands.push_back(command);
        if (first) seen_.credentials = creds;
        std::uint32_t version = 0;
        std::string_view cookie;
        // The checks are chained, so the cookie is read only after a version and at_end() sees
        // nothing left over.
        if (command == command_auth && r.u32(version) && r.arbitrary(cookie, cookie_size) && r.at_end()) {
          seen_.version = version;
          seen_.cookie = std::string(cookie);
        }
        if (command == command_set_client_name) r.proplist(&seen_.name);
      }
      first = false;
      // Only this packet's bytes are dropped; any part of the next packet that was already read
      // stays at the front.
      in.erase(0, 20 + length);
      // Called outside the lock; an empty answer sends nothing and waits for the next packet.
      std::string out = answer_(command, tag);
      // The marker is stripped, the bytes before it are sent, and returning lets serve() close the
      // socket.
      const bool close_after = out.ends_with(hang_up);
      if (close_after) out.resize(out.size() - hang_up.size());
      // In small pieces, so the client has to put frames back together.
      for (std::size_t at = 0; at < out.size(); at += 7)
        if (::send(fd, out.data() + at, std::min<std::size_t>(7, out.size() - at), MSG_NOSIGNAL) < 0) return;
      // Return to serve(), which closes the socket.
      if (close_after) return;
    }
  }

  std::string path_;
  Answer answer_;
  int listener_ = -1;
  // Written by the destructor on the test thread and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  Seen seen_;
};

// A server of `version` that answers the lists with these bodies.
struct Bodies {
  std::string clients, playback, record;
};
// The auth reply carries `version`; any command not listed here gets an error with code 1. The
// bodies are captured by value so the answer outlives the Bodies argument.
ScriptedServer::Answer well_behaved(Bodies bodies, std::uint32_t version = our_version) {
  return [bodies, version](std::uint32_t command, std::uint32_t tag) -> std::string {
    switch (command) {
      case command_auth:
        return reply(tag, u32(version));
      case command_set_client_name:
        return reply(tag, u32(9));
      case command_client_list:
        return reply(tag, bodies.clients);
      case command_playback_list:
        return reply(tag, bodies.playback);
      case command_record_list:
        return reply(tag, bodies.record);
      default:
        return error(tag, 1);
    }
  };
}

// Client 5 (pid 4242) has a running playback stream and a running record stream. Client 7 (pid
// 4343) has only a corked record stream. Client 8 has no process properties and one playback
// stream. Streams 20 and 21 play back, and 30 and 31 record.
const Bodies meeting_bodies{
    client_record(5, process(4242, "zoom")) + client_record(7, process(4343, "teams")) + client_record(8, proplist({})),
    playback_record(20, 5, process(4242, "zoom"), false) + playback_record(21, 8, proplist({}), false),
    record_record(30, 5, process(4242, "zoom"), false) + record_record(31, 7, process(4343, "teams"), true)};

// The members are built in order, so dir exists before the paths under it are formed. PULSE_SERVER
// names the scripted socket, PULSE_COOKIE names a file that each test may or may not write, and
// the fake-clients variable is unset for each test.
class Wire : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path socket = dir / "native";
  ScopedEnv server{"PULSE_SERVER", "unix:" + socket.string()};
  ScopedEnv cookie{"PULSE_COOKIE", (dir / "cookie").string()};
  ScopedEnv fake{fake_audio_clients_env, std::nullopt};
};

TEST_F(Wire, ReadsTheListsAndJoinsStreamsByProcess) {
  const std::string secret(cookie_size, '\x5A');
  base::testing::write(dir / "cookie", secret);
  // Before the answers, things nobody asked for: an event, an audio frame, a
  // reply to a tag we never used.
  const std::string noise = frame(command_channel, u32(66) + u32(invalid_index) + u32(0x10) + u32(3)) +
                            frame(3, std::string(64, '\0')) + reply(99, "garbage");
  // The server reports its version with bit 31 set, and the lists must still parse.
  auto answer = well_behaved(meeting_bodies, our_version | 0x80000000u);
  // The noise goes in front of the client-list reply only, so it arrives while the client is
  // waiting for that answer and must be skipped.
  ScriptedServer fixture(socket, [&](std::uint32_t command, std::uint32_t tag) {
    return (command == command_client_list ? noise : std::string()) + answer(command, tag);
  });
  auto source = pulse_audio_clients(5s);
  // The clients come back in client-index order: 5, 7, 8.
  auto all = source->snapshot(false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].pid, 4242);
  EXPECT_EQ((*all)[0].binary, "zoom");
  EXPECT_TRUE((*all)[0].running_input && (*all)[0].running_output);
  EXPECT_EQ((*all)[1].pid, 4343);  // its only record stream is corked
  EXPECT_FALSE((*all)[1].running_input || (*all)[1].running_output);
  EXPECT_EQ((*all)[2].pid, std::nullopt);  // a client that did not say who it is
  EXPECT_TRUE((*all)[2].running_output);
  // With true, only client 5 is left; per these expectations, client 7's corked record stream does
  // not count.
  auto inputs = source->snapshot(true);
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].binary, "zoom");
  EXPECT_TRUE(source->supported());

  const auto seen = fixture.seen();
  EXPECT_TRUE(seen.credentials);
  EXPECT_EQ(seen.cookie, secret);
  EXPECT_EQ(seen.version, our_version);  // no shared-memory or memfd bits
  EXPECT_EQ(seen.name.at("application.name"), "quellon meeting detection");
}

TEST_F(Wire, WithoutACookieFileSendsZerosAndTheOldestLayoutReads) {
  // HOME points at the temp dir, which has no cookie file, and the other cookie variables are
  // unset, so no place client_cookie looks holds a file.
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_cookie("PULSE_COOKIE", std::nullopt);
  ScriptedServer fixture(socket, well_behaved(meeting_bodies, oldest_version));
  // read_lists is called directly with an absolute deadline, skipping the snapshot join.
  auto lists = read_lists(server_paths(), Clock::now() + 5s);
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->clients.size(), 3u);
  EXPECT_EQ(lists->playback.size(), 2u);
  ASSERT_EQ(lists->record.size(), 2u);
  // Client 7's stream, which was sent corked.
  EXPECT_TRUE(lists->record[1].corked);
  EXPECT_EQ(lists->record[1].client, 7u);
  EXPECT_EQ(fixture.seen().cookie, std::string(cookie_size, '\0'));
}

// Each case breaks one step of an otherwise well-behaved server. read_lists must return nullopt
// long before its 60 s deadline, which shows it stops at the first bad byte or refusal instead of
// waiting.
TEST_F(Wire, BrokenOrRefusingServersGiveNoList) {
  const auto ok = well_behaved(meeting_bodies);
  // Replaces the answer for one command and keeps the well-behaved answers for all others.
  auto on = [&](std::uint32_t which, std::function<std::string(std::uint32_t)> bad) -> ScriptedServer::Answer {
    return [=](std::uint32_t command, std::uint32_t tag) { return command == which ? bad(tag) : ok(command, tag); };
  };
  // Wraps a malformed body as a valid reply to the client-list request.
  auto clients = [&](std::string body) { return on(command_client_list, [=](auto tag) { return reply(tag, body); }); };
  const std::string good_client = client_record(5, process(4242, "zoom"));
  struct Case {
    const char* what;
    ScriptedServer::Answer answer;
  };
  const std::vector<Case> cases = {
      {"access refused", on(command_auth, [](auto tag) { return error(tag, 1); })},
      {"server too old", on(command_auth, [](auto tag) { return reply(tag, u32(oldest_version - 1)); })},
      {"auth answer with more than a version", on(command_auth, [](auto tag) { return reply(tag, u32(35) + u32(1)); })},
      {"error for one list", on(command_record_list, [](auto tag) { return error(tag, 5); })},
      {"truncated value", clients(good_client.substr(0, good_client.size() - 3))},
      {"truncated in a u32", clients(u32(5).substr(0, 3))},
      {"wrong tag", clients("B" + be32(5) + good_client.substr(5))},
      {"string without its end", clients(u32(5) + "tapp")},
      {"property length past the end",
       clients(client_record(5, "P" + text("k") + u32(1000) + "x" + be32(1000) + "short" + none))},
      {"property lengths disagree", clients(client_record(5, "P" + text("k") + u32(2) + "x" + be32(3) + "ab" + none))},
      {"property too long",
       clients(client_record(5, "P" + text("k") + u32(max_property + 1) + "x" + be32(max_property + 1) +
                                    std::string(max_property + 1, 'a') + none))},
      {"too many channels", on(command_playback_list,
                               [](auto tag) {
                                 auto r = playback_record(20, 5, proplist({}), false);
                                 // Overwrites the channel count that follows the channel-map tag
                                 // with 0x21, which the reader refuses (the TagReader test uses
                                 // the same count).
                                 r.replace(r.find('m') + 1, 1, std::string(1, '\x21'));
                                 return reply(tag, r);
                               })},
      {"bytes left after the records", clients(good_client + "L")},
      {"oversized frame", on(command_client_list,
                             [](auto) { return be32(max_frame + 1) + be32(command_channel) + std::string(12, '\0'); })},
      {"frame cut off, then closed",
       on(command_client_list, [](auto) { return be32(100) + be32(command_channel) + hang_up; })},
      {"no command in the packet", on(command_client_list, [](auto) { return frame(command_channel, "L"); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer fixture(socket, c.answer);
    const auto start = Clock::now();
    EXPECT_EQ(read_lists(server_paths(), Clock::now() + 60s), std::nullopt);
    EXPECT_LT(Clock::now() - start, 30s);  // an answer, not the deadline
    // Frees the path, because the next case's server cannot bind while the file exists.
    std::filesystem::remove(socket);
  }
}

// The server never answers, so each of the two clients waits out its 300 ms; together they take at
// least 600 ms, and neither gives a list.
TEST_F(Wire, ASilentServerEndsAtTheDeadline) {
  ScriptedServer fixture(socket, [](std::uint32_t, std::uint32_t) { return std::string(); });
  const auto start = Clock::now();
  EXPECT_EQ(pulse_audio_clients(300ms)->snapshot(false), std::nullopt);
  EXPECT_FALSE(pulse_audio_clients(300ms)->supported());
  EXPECT_GE(Clock::now() - start, 600ms);
}

// Each failure is seen at once: connect finds no listener, the path is a regular file, and a
// tcp-only address gives no Unix path to try. None of them waits for its 20 s.
TEST_F(Wire, NoServerAtTheAddressIsNoListAtOnce) {
  const auto start = Clock::now();
  EXPECT_EQ(pulse_audio_clients(20s)->snapshot(false), std::nullopt);  // nothing listens there
  EXPECT_FALSE(pulse_audio_clients(20s)->supported());
  base::testing::write(socket, "not a socket");
  EXPECT_EQ(pulse_audio_clients(20s)->snapshot(false), std::nullopt);
  ScopedEnv remote("PULSE_SERVER", "tcp:localhost:4713");
  EXPECT_EQ(pulse_audio_clients(20s)->snapshot(false), std::nullopt);
  EXPECT_LT(Clock::now() - start, 20s);  // none waited for its deadline
}

TEST_F(Wire, TriesTheAddressesInOrder) {
  ScriptedServer fixture(socket, well_behaved(meeting_bodies));
  // The tcp entry is skipped and the unix path to a missing file fails, so the third entry, a bare
  // path, is the one that connects.
  ScopedEnv list("PULSE_SERVER", "tcp:elsewhere unix:" + (dir / "gone").string() + " " + socket.string());
  auto lists = read_lists(server_paths(), Clock::now() + 5s);
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->clients.size(), 3u);
}

// The cases show the following rules. A unix: prefix is stripped. Entries split on spaces or tabs.
// Bare absolute paths are kept. tcp entries and entries with a {…} prefix are dropped. An empty
// PULSE_SERVER acts as if it were unset. PULSE_RUNTIME_PATH comes before XDG_RUNTIME_DIR/pulse.
// When PULSE_SERVER is unset or empty, /var/run/pulse/native is always the last entry.
TEST(ServerPaths, FollowTheEnvironmentAsLibpulseDoes) {
  struct Case {
    std::optional<std::string> server, runtime, xdg;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"unix:/a/native", "/r", "/x", {"/a/native"}},
      {"  /b/native\ttcp:host:4713 {abc}unix:/c unix:/d  ", std::nullopt, std::nullopt, {"/b/native", "/d"}},
      {"tcp:host", std::nullopt, "/x", {}},
      {"", "/r", "/x", {"/r/native", "/var/run/pulse/native"}},
      {std::nullopt, std::nullopt, "/x", {"/x/pulse/native", "/var/run/pulse/native"}},
      {std::nullopt, std::nullopt, std::nullopt, {"/var/run/pulse/native"}},
  };
  for (const auto& c : cases) {
    ScopedEnv a("PULSE_SERVER", c.server), b("PULSE_RUNTIME_PATH", c.runtime), d("XDG_RUNTIME_DIR", c.xdg);
    EXPECT_EQ(server_paths(), c.paths) << c.server.value_or("(unset)");
  }
}

// The order of preference is the PULSE_COOKIE file, then $HOME/.config/pulse/cookie
// (XDG_CONFIG_HOME is unset), then $HOME/.pulse-cookie. A file shorter than cookie_size is
// skipped, a longer one gives its first cookie_size bytes, and a device is skipped. With no usable
// file, the result is cookie_size zero bytes.
TEST(ClientCookie, FirstReadableFileOfTheRightSize) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv named("PULSE_COOKIE", (dir / "named").string());
  EXPECT_EQ(client_cookie(), std::string(cookie_size, '\0'));
  base::testing::write(dir / ".pulse-cookie", std::string(cookie_size, 'l'));
  EXPECT_EQ(client_cookie(), std::string(cookie_size, 'l'));
  base::testing::write(dir / ".config/pulse/cookie", std::string(cookie_size, 'c'));
  EXPECT_EQ(client_cookie(), std::string(cookie_size, 'c'));
  base::testing::write(dir / "named", std::string(cookie_size - 1, 'n'));  // too short: skipped
  EXPECT_EQ(client_cookie(), std::string(cookie_size, 'c'));
  base::testing::write(dir / "named", std::string(cookie_size + 10, 'n'));
  EXPECT_EQ(client_cookie(), std::string(cookie_size, 'n'));
  ScopedEnv device("PULSE_COOKIE", "/dev/zero");  // not a file: skipped
  EXPECT_EQ(client_cookie(), std::string(cookie_size, 'c'));
}

// One value of each kind, back to back and read in the same order. The "r" value FFFFFFFF FFFFFFFE
// is -2 in two's complement, and "T" carries seconds 10 and microseconds 20.
TEST(TagReader, ReadsEachKindOfValue) {
  const std::string bytes = u32(7) + u8(3) + "R" + be32(1) + be32(2) + "r" + be32(0xFFFFFFFF) + be32(0xFFFFFFFE) +
                            usec(5) + boolean(true) + boolean(false) + text("hi") + none + "x" + be32(2) + "ab" + "T" +
                            be32(10) + be32(20) + sample_spec() + channel_map() + cvolume() + "V" + be32(9) +
                            proplist({{"a.b", "c"}}) + "P" + prop("bin", std::string("\x01\x00\x02", 3)) +
                            prop("bad", std::string("\xFF\x00", 2)) + none + format_info();
  TagReader r(bytes);
  std::uint32_t v32 = 0, sec = 0, usecs = 0, vol = 0;
  std::uint8_t v8 = 0;
  std::uint64_t v64 = 0, us = 0;
  std::int64_t s64 = 0;
  bool t = false, f = true;
  std::optional<std::string> s1, s2 = "x";
  std::string_view arb;
  Properties p1, p2;
  ASSERT_TRUE(r.u32(v32) && r.u8(v8) && r.u64(v64) && r.s64(s64) && r.usec(us) && r.boolean(t) && r.boolean(f) &&
              r.string(s1) && r.string(s2) && r.arbitrary(arb) && r.timeval(sec, usecs) && r.sample_spec() &&
              r.channel_map() && r.cvolume() && r.volume(vol) && r.proplist(&p1) && r.proplist(&p2) && r.format_info());
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(v32, 7u);
  EXPECT_EQ(v8, 3);
  EXPECT_EQ(v64, (std::uint64_t{1} << 32) | 2);
  EXPECT_EQ(s64, -2);
  EXPECT_EQ(us, 5u);
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  EXPECT_EQ(s1, "hi");
  EXPECT_EQ(s2, std::nullopt);
  EXPECT_EQ(arb, "ab");
  EXPECT_EQ(sec, 10u);
  EXPECT_EQ(usecs, 20u);
  EXPECT_EQ(vol, 9u);
  EXPECT_EQ(p1, (Properties{{"a.b", "c"}}));
  EXPECT_TRUE(p2.empty());  // binary and invalid values are not text
}

// Each input is cut short, mistagged or inconsistent. Examples are a length of FFFFFFFF, three
// bytes where exactly two are required, an empty key, a key with a control byte, and a property
// list with no closing "N". After any refusal, ok() stays false and even a well-formed read fails.
TEST(TagReader, RefusesShortOrMistaggedValuesAndStaysRefused) {
  using Read = std::function<bool(TagReader&)>;
  std::uint32_t v32 = 0;
  std::uint64_t v64 = 0;
  std::optional<std::string> s;
  bool b = false;
  std::string_view arb;
  const Read read_u32 = [&](TagReader& r) { return r.u32(v32); };
  const Read read_u64 = [&](TagReader& r) { return r.u64(v64); };
  const Read read_usec = [&](TagReader& r) { return r.usec(v64); };
  const Read read_string = [&](TagReader& r) { return r.string(s); };
  const Read read_bool = [&](TagReader& r) { return r.boolean(b); };
  const Read read_arb = [&](TagReader& r) { return r.arbitrary(arb); };
  const Read read_two = [&](TagReader& r) { return r.arbitrary(arb, 2); };
  const Read read_map = [&](TagReader& r) { return r.channel_map(); };
  const Read read_vol = [&](TagReader& r) { return r.cvolume(); };
  const Read read_spec = [&](TagReader& r) { return r.sample_spec(); };
  const Read read_props = [&](TagReader& r) { return r.proplist(nullptr); };
  const Read read_format = [&](TagReader& r) { return r.format_info(); };
  const std::vector<std::pair<std::string, Read>> cases = {
      {"", read_u32},
      {std::string("L\x00\x00", 3), read_u32},
      {std::string("B\x00\x00\x00\x01", 5), read_u32},
      {"R" + be32(1), read_u64},
      {"R" + be32(1) + be32(2), read_usec},
      {"thello", read_string},
      {"L", read_string},
      {"2", read_bool},
      {"x" + be32(5) + "abc", read_arb},
      {"x" + be32(0xFFFFFFFF), read_arb},
      {"x" + be32(3) + "abc", read_two},
      {std::string("m\x03\x01\x02", 4), read_map},
      {std::string("m\x21", 2) + std::string(33, '\x01'), read_map},
      {std::string("v\x02", 2) + be32(1), read_vol},
      {std::string("a\x03\x02", 3), read_spec},
      {"P" + text("k") + u32(1), read_props},
      {"P" + text("") + u32(1) + "x" + be32(1) + "a" + none, read_props},
      {"P" + text("k\x01") + u32(1) + "x" + be32(1) + "a" + none, read_props},
      {"P" + text("k") + u32(1) + "x" + be32(1) + "a", read_props},
      {"f" + u8(1), read_format},
      {"f" + std::string("L") + be32(1) + proplist({}), read_format},
  };
  for (const auto& [bytes, read] : cases) {
    TagReader r(bytes);
    EXPECT_FALSE(read(r)) << testing::PrintToString(bytes);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.u32(v32));  // a failed reader reads nothing more
  }
}

// The same bytes parse at both supported versions, but at version 21 they leave fields over and
// give nullopt. An empty body is an empty list, and a command that is not a list gives nullopt.
TEST(ParseList, LaysRecordsOutByVersion) {
  // At the oldest version we read, the record stream already carries its
  // volume and format; one version newer changes nothing for these lists.
  const std::string body = record_record(30, 5, process(1, "a"), true) + record_record(31, 6, proplist({}), false);
  for (std::uint32_t version : {oldest_version, our_version}) {
    auto records = parse_list(command_record_list, body, version);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].index, 30u);
    EXPECT_EQ((*records)[0].client, 5u);
    EXPECT_TRUE((*records)[0].corked);
    EXPECT_EQ((*records)[0].properties.at("application.process.binary"), "a");
    EXPECT_FALSE((*records)[1].corked);
  }
  // Read as version 21 the same bytes have fields left over.
  EXPECT_EQ(parse_list(command_record_list, body, 21), std::nullopt);
  EXPECT_EQ(parse_list(command_client_list, "", our_version), std::vector<Record>{});
  EXPECT_EQ(parse_list(command_auth, "", our_version), std::nullopt);
}

}  // namespace
}  // namespace platform::meetings::pulse_wire

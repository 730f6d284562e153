/*
 * Speaks the PulseAudio native protocol over a Unix socket to read the client, playback and record
 * lists. TagReader and TagWriter decode and encode the tagged values inside packets, command_frame
 * wraps a packet in its 20-byte descriptor, and parse_list turns a list reply into Records laid
 * out by the negotiated version. server_paths and client_cookie find where to connect and what to
 * present. A query runs through with_first_server, then open_session (authentication and version
 * negotiation), then one write of all requests, then collect matching replies by tag. Every step
 * shares one Connection deadline and reports failure as false or nullopt instead of partial data.
 */
#include "platform/meetings/pulse_wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace platform::meetings::pulse_wire {

// ---- tagged values ----------------------------------------------------------

namespace {

// Every value on the wire starts with one of these bytes. Booleans and the null string consist of
// the tag alone, with no payload after it.
constexpr char tag_string = 't';
constexpr char tag_string_null = 'N';
constexpr char tag_u32 = 'L';
constexpr char tag_u8 = 'B';
constexpr char tag_u64 = 'R';
constexpr char tag_s64 = 'r';
constexpr char tag_sample_spec = 'a';
constexpr char tag_arbitrary = 'x';
constexpr char tag_true = '1';
constexpr char tag_false = '0';
constexpr char tag_timeval = 'T';
constexpr char tag_usec = 'U';
constexpr char tag_channel_map = 'm';
constexpr char tag_cvolume = 'v';
constexpr char tag_proplist = 'P';
constexpr char tag_volume = 'V';
constexpr char tag_format_info = 'f';

// A channel-count byte above this fails the read. At 32 channels a cvolume body is at most 128
// bytes.
constexpr std::uint8_t max_channels = 32;

// Callers first make sure four bytes are there, through take(4) or the descriptor-size check in
// Connection::next. Bytes 00 00 01 02 give 258.
std::uint32_t load_be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

// High byte first, so 258 appends 00 00 01 02.
void store_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A property key as the server accepts them: printable ASCII, not empty.
bool valid_key(std::string_view key) {
  // Space (0x20) is allowed and DEL (0x7F) is not.
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// A property value is text when it ends in its only NUL and is UTF-8.
std::optional<std::string> text_value(std::string_view bytes) {
  // "abc\0" gives "abc". "abc" without a trailing NUL, "a\0b\0" or invalid UTF-8 give nullopt,
  // which proplist turns into erasing that key.
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  bytes.remove_suffix(1);
  if (bytes.find('\0') != std::string_view::npos || !base::utf8::is_valid(bytes)) return std::nullopt;
  return std::string(bytes);
}

}  // namespace

// pos_ only ever advances by checked amounts, so size minus pos_ cannot wrap. Comparing that
// difference with n, rather than adding n to pos_, also rejects a huge n such as a 0xFFFFFFFF
// length without overflow. A failed reader returns false before touching `out`.
bool TagReader::take(std::size_t n, std::string_view& out) {
  if (!ok_ || data_.size() - pos_ < n) return fail();
  out = data_.substr(pos_, n);
  pos_ += n;
  return true;
}

// The byte is consumed only when it matches; a mismatch leaves the reader failed for every later
// call.
bool TagReader::tag(char expected) {
  if (!ok_ || pos_ >= data_.size() || data_[pos_] != expected) return fail();
  ++pos_;
  return true;
}

// Untagged: used for lengths and for the halves inside larger values.
bool TagReader::raw_u32(std::uint32_t& out) {
  std::string_view b;
  if (!take(4, b)) return false;
  out = load_be32(b.data());
  return true;
}

bool TagReader::u32(std::uint32_t& out) { return tag(tag_u32) && raw_u32(out); }

bool TagReader::u8(std::uint8_t& out) {
  std::string_view b;
  if (!tag(tag_u8) || !take(1, b)) return false;
  out = static_cast<std::uint8_t>(b[0]);
  return true;
}

// hi=1 and lo=2 give 0x0000000100000002, which is 4294967298.
bool TagReader::tagged_u64(char expected, std::uint64_t& out) {
  std::uint32_t hi = 0, lo = 0;
  if (!tag(expected) || !raw_u32(hi) || !raw_u32(lo)) return false;
  out = (std::uint64_t{hi} << 32) | lo;
  return true;
}

bool TagReader::u64(std::uint64_t& out) { return tagged_u64(tag_u64, out); }

// The unsigned bits are reinterpreted, so FFFFFFFF FFFFFFFF reads as -1.
bool TagReader::s64(std::int64_t& out) {
  std::uint64_t bits = 0;
  if (!tagged_u64(tag_s64, bits)) return false;
  out = static_cast<std::int64_t>(bits);
  return true;
}

bool TagReader::usec(std::uint64_t& out) { return tagged_u64(tag_usec, out); }

// The tag byte is the value itself, so exactly one byte is consumed.
bool TagReader::boolean(bool& out) {
  if (!ok_ || pos_ >= data_.size()) return fail();
  if (data_[pos_] == tag_true) {
    out = true;
  } else if (data_[pos_] == tag_false) {
    out = false;
  } else {
    return fail();
  }
  ++pos_;
  return true;
}

// 'N' yields an empty optional, which is distinct from "t\0" yielding an empty string. "tab\0"
// gives "ab" and advances four bytes. Text with no NUL before the end fails.
bool TagReader::string(std::optional<std::string>& out) {
  if (!ok_ || pos_ >= data_.size()) return fail();
  if (data_[pos_] == tag_string_null) {
    ++pos_;
    out.reset();
    return true;
  }
  if (!tag(tag_string)) return false;
  const auto end = data_.find('\0', pos_);
  if (end == std::string_view::npos) return fail();
  out = std::string(data_.substr(pos_, end - pos_));
  pos_ = end + 1;
  return true;
}

// `out` is a view into the reader's buffer, so it lives only as long as that data. The length goes
// through take(), so a length larger than what remains fails instead of reading past the end.
bool TagReader::arbitrary(std::string_view& out, std::optional<std::uint32_t> expected) {
  std::uint32_t length = 0;
  if (!tag(tag_arbitrary) || !raw_u32(length)) return false;
  if (expected && length != *expected) return fail();
  return take(length, out);
}

bool TagReader::timeval(std::uint32_t& seconds, std::uint32_t& micros) {
  return tag(tag_timeval) && raw_u32(seconds) && raw_u32(micros);
}

// The spec is skipped, not decoded; only its size and tag are checked.
bool TagReader::sample_spec() {
  std::string_view b;
  return tag(tag_sample_spec) && take(6, b);  // format, channels, rate
}

// One count byte, then one byte per channel, all skipped.
bool TagReader::channel_map() {
  std::string_view n, map;
  if (!tag(tag_channel_map) || !take(1, n)) return false;
  const auto channels = static_cast<std::uint8_t>(n[0]);
  if (channels > max_channels) return fail();
  return take(channels, map);
}

// Four bytes per channel after the count byte, so two channels take 8 bytes.
bool TagReader::cvolume() {
  std::string_view n, values;
  if (!tag(tag_cvolume) || !take(1, n)) return false;
  const auto channels = static_cast<std::uint8_t>(n[0]);
  if (channels > max_channels) return fail();
  return take(std::size_t{channels} * 4, values);
}

bool TagReader::volume(std::uint32_t& out) { return tag(tag_volume) && raw_u32(out); }

// Each entry is a key string, a u32 length, then an arbitrary value of exactly that length, and
// the null string ends the list. An empty or non-printable key, a length above max_property or a
// length mismatch fails the whole read. When `out` is null the entries are still checked but kept
// nowhere. A non-text value for a key erases any text stored earlier under it.
bool TagReader::proplist(Properties* out) {
  if (!tag(tag_proplist)) return false;
  for (;;) {
    std::optional<std::string> key;
    if (!string(key)) return false;
    if (!key) return true;  // the list ends with a null string
    std::uint32_t length = 0;
    std::string_view value;
    if (!valid_key(*key) || !u32(length) || length > max_property || !arbitrary(value, length)) return fail();
    // The value is already consumed at this point, so skipping the store keeps the position right.
    if (!out) continue;
    if (auto text = text_value(value)) {
      (*out)[*key] = std::move(*text);
    } else {
      out->erase(*key);
    }
  }
}

// The encoding byte and its property list are checked and then dropped.
bool TagReader::format_info() {
  std::uint8_t encoding = 0;
  return tag(tag_format_info) && u8(encoding) && proplist(nullptr);
}

void TagWriter::raw_u32(std::uint32_t v) { store_be32(out_, v); }

TagWriter& TagWriter::u32(std::uint32_t v) {
  out_.push_back(tag_u32);
  raw_u32(v);
  return *this;
}

TagWriter& TagWriter::string(const std::optional<std::string>& v) {
  if (!v) {
    out_.push_back(tag_string_null);
    return *this;
  }
  out_.push_back(tag_string);
  out_.append(*v);
  out_.push_back('\0');
  return *this;
}

TagWriter& TagWriter::arbitrary(std::string_view bytes) {
  out_.push_back(tag_arbitrary);
  raw_u32(static_cast<std::uint32_t>(bytes.size()));
  out_.append(bytes);
  return *this;
}

TagWriter& TagWriter::boolean(bool v) {
  out_.push_back(v ? tag_true : tag_false);
  return *this;
}

// Each value is sent with a trailing NUL that counts in the declared length, matching what
// TagReader::proplist accepts as text. "ab" goes out as L 3 then x 3 'a' 'b' 0. The trailing null
// string closes the list.
TagWriter& TagWriter::proplist(const Properties& p) {
  out_.push_back(tag_proplist);
  for (const auto& [key, value] : p) {
    std::string bytes = value;
    bytes.push_back('\0');
    string(key).u32(static_cast<std::uint32_t>(bytes.size())).arbitrary(bytes);
  }
  return string(std::nullopt);
}

// The descriptor's length word counts only the packet, not the descriptor. Connection::next reads
// back the first two words, length and channel.
std::string command_frame(std::string_view packet) {
  std::string out;
  out.reserve(descriptor_size + packet.size());
  store_be32(out, static_cast<std::uint32_t>(packet.size()));
  store_be32(out, command_channel);
  store_be32(out, 0);  // offset, high and low: audio frames only
  store_be32(out, 0);
  store_be32(out, 0);  // flags
  out.append(packet);
  return out;
}

// ---- the three records ------------------------------------------------------

namespace {

// The client's own index goes into `client` too, so streams and clients can be matched on the same
// field. Name, module and driver are read only to keep the position aligned, and properties exist
// only from version 13.
bool read_client(TagReader& r, std::uint32_t version, Record& rec) {
  std::optional<std::string> name, driver;
  std::uint32_t module = 0;
  if (!r.u32(rec.index) || !r.string(name) || !r.u32(module) || !r.string(driver)) return false;
  rec.client = rec.index;
  return version < 13 || r.proplist(&rec.properties);
}

// Fields are read in wire order even when discarded, because skipping one would misalign
// everything after it. Each version gate adds the fields that version introduced, with `corked`
// arriving at 19.
bool read_playback(TagReader& r, std::uint32_t version, Record& rec) {
  std::optional<std::string> name, resampler, driver;
  std::uint32_t module = 0, sink = 0;
  std::uint64_t latency = 0, sink_latency = 0;
  if (!r.u32(rec.index) || !r.string(name) || !r.u32(module) || !r.u32(rec.client) || !r.u32(sink) ||
      !r.sample_spec() || !r.channel_map() || !r.cvolume() || !r.usec(latency) || !r.usec(sink_latency) ||
      !r.string(resampler) || !r.string(driver))
    return false;
  bool muted = false, has_volume = false, volume_writable = false;
  if (version >= 11 && !r.boolean(muted)) return false;
  if (version >= 13 && !r.proplist(&rec.properties)) return false;
  if (version >= 19 && !r.boolean(rec.corked)) return false;
  if (version >= 20 && (!r.boolean(has_volume) || !r.boolean(volume_writable))) return false;
  return version < 21 || r.format_info();
}

// Unlike playback there is no cvolume before the latencies. Volume, mute and format arrive
// together only from version 22.
bool read_record(TagReader& r, std::uint32_t version, Record& rec) {
  std::optional<std::string> name, resampler, driver;
  std::uint32_t module = 0, source = 0;
  std::uint64_t latency = 0, source_latency = 0;
  if (!r.u32(rec.index) || !r.string(name) || !r.u32(module) || !r.u32(rec.client) || !r.u32(source) ||
      !r.sample_spec() || !r.channel_map() || !r.usec(latency) || !r.usec(source_latency) || !r.string(resampler) ||
      !r.string(driver))
    return false;
  if (version >= 13 && !r.proplist(&rec.properties)) return false;
  if (version >= 19 && !r.boolean(rec.corked)) return false;
  bool muted = false, has_volume = false, volume_writable = false;
  if (version >= 22 &&
      (!r.cvolume() || !r.boolean(muted) || !r.boolean(has_volume) || !r.boolean(volume_writable) || !r.format_info()))
    return false;
  return true;
}

}  // namespace

// Records are read back to back until the body runs out, so an empty body gives an empty vector,
// not nullopt. One bad record discards the whole list. Other commands are rejected up front, which
// lets the default branch mean the record list.
std::optional<std::vector<Record>> parse_list(Command list, std::string_view body, std::uint32_t version) {
  if (list != command_client_list && list != command_playback_list && list != command_record_list) return std::nullopt;
  TagReader r(body);
  std::vector<Record> out;
  while (r.ok() && !r.at_end()) {
    Record rec;
    bool read = false;
    switch (list) {
      case command_client_list:
        read = read_client(r, version, rec);
        break;
      case command_playback_list:
        read = read_playback(r, version, rec);
        break;
      default:
        read = read_record(r, version, rec);
        break;
    }
    if (!read) return std::nullopt;
    out.push_back(std::move(rec));
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

// ---- where the server is, and our cookie ------------------------------------

namespace {

// A variable that is set but empty counts as unset.
std::optional<std::string> nonempty_env(const char* name) {
  auto v = base::fs::env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// HOME comes first, then the password database through a 16 KiB buffer. A lookup error, a missing
// entry or an empty directory gives nullopt.
std::optional<std::string> home() {
  if (auto h = nonempty_env("HOME")) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

// Exactly `cookie_size` bytes from a regular file, or nothing. Reads no more
// than that, and opens without blocking, whatever the path names.
std::optional<std::string> read_cookie(const std::string& path) {
  // O_NOCTTY keeps a terminal path from becoming the controlling terminal. Because of the S_ISREG
  // check, devices and FIFOs are opened but never read. A 100-byte file gives nullopt, and a
  // longer file contributes only its first 256 bytes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out(cookie_size, '\0');
  struct stat st {};
  std::size_t got = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < cookie_size) {
      const ssize_t n = ::read(fd, out.data() + got, cookie_size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (got != cookie_size) return std::nullopt;
  return out;
}

}  // namespace

// PULSE_SERVER="unix:/run/a tcp:host /b" gives ["/run/a", "/b"], while "unix:" alone or "unix:rel"
// is skipped. If the variable is set but yields nothing usable, the result is empty and the
// fallbacks are not tried.
std::vector<std::string> server_paths() {
  std::vector<std::string> out;
  if (auto list = nonempty_env("PULSE_SERVER")) {
    std::size_t pos = 0;
    while (pos < list->size()) {
      const auto start = list->find_first_not_of(" \t\n\r", pos);
      if (start == std::string::npos) break;
      auto end = list->find_first_of(" \t\n\r", start);
      if (end == std::string::npos) end = list->size();
      const std::string entry = list->substr(start, end - start);
      pos = end;
      // `entry` is never empty here, since `start` points at a non-space character, so front() has
      // a character to read.
      if (entry.rfind("unix:", 0) == 0 && entry.size() > 5 && entry[5] == '/') {
        out.push_back(entry.substr(5));
      } else if (entry.front() == '/') {
        out.push_back(entry);
      }
    }
    return out;
  }
  // PULSE_RUNTIME_PATH wins over XDG_RUNTIME_DIR, and the system path is always appended last.
  if (auto runtime = nonempty_env("PULSE_RUNTIME_PATH")) {
    out.push_back(*runtime + "/native");
  } else if (auto xdg = nonempty_env("XDG_RUNTIME_DIR")) {
    out.push_back(*xdg + "/pulse/native");
  }
  out.push_back("/var/run/pulse/native");
  return out;
}

// Candidates are tried in order, and the first readable 256-byte regular file wins.
// XDG_CONFIG_HOME replaces the ~/.config candidate but still leaves ~/.pulse-cookie to try.
std::string client_cookie() {
  std::vector<std::string> candidates;
  if (auto c = nonempty_env("PULSE_COOKIE")) candidates.push_back(*c);
  const auto h = home();
  if (auto config = nonempty_env("XDG_CONFIG_HOME")) {
    candidates.push_back(*config + "/pulse/cookie");
  } else if (h) {
    candidates.push_back(*h + "/.config/pulse/cookie");
  }
  if (h) candidates.push_back(*h + "/.pulse-cookie");
  for (const auto& path : candidates)
    if (auto cookie = read_cookie(path)) return *cookie;
  return std::string(cookie_size, '\0');
}

// ---- one connection ---------------------------------------------------------

namespace {

// With 1500 ms left this returns 1501. A longer wait is capped at 60001, and wait_for loops to
// poll again until the real deadline.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000)) + 1;  // round up: never spin on 0
}

// The timeout is recomputed on every pass, including after EINTR. It returns false at the deadline
// or on a poll failure.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, millis_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n > 0) return true;  // ready, or an error the next call reports
  }
}

// One command packet as Connection::next returns it.
struct Packet {
  std::uint32_t command = 0;
  std::uint32_t tag = 0;
  std::string body;  // what follows command and tag
};

// Owns one nonblocking socket. Every wait is bounded by the same `deadline_`, and `in_` keeps
// received bytes until they form whole frames. Copying is deleted because the object closes its
// descriptor.
class Connection {
 public:
  explicit Connection(Clock::time_point deadline) : deadline_(deadline) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The path needs room for the terminating NUL in the zeroed address. A nonblocking connect that
  // is in progress is finished by waiting for writability, then reading SO_ERROR.
  bool connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!wait_for(fd_, POLLOUT, deadline_)) return false;
    int error = 0;
    socklen_t len = sizeof(error);
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }

  // Sends all of `bytes`; the first piece carries our credentials when asked,
  // which is how the server recognises a client of its own user.
  bool send(std::string_view bytes, bool with_credentials) {
    // Credentials ride only on the first sendmsg; later pieces of a partial send go without them.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A zero-byte send
    // counts as failure.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      iovec iov{const_cast<char*>(bytes.data() + sent), bytes.size() - sent};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
      if (with_credentials && sent == 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        const ucred own{::getpid(), ::getuid(), ::getgid()};
        std::memcpy(CMSG_DATA(c), &own, sizeof(own));
      }
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(fd_, POLLOUT, deadline_)) return false;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  // The next command packet; audio frames are passed over. nullopt on the
  // deadline, a closed or failed socket, or a malformed frame.
  std::optional<Packet> next() {
    for (;;) {
      while (in_.size() >= descriptor_size) {
        const std::uint32_t length = load_be32(in_.data());
        const std::uint32_t channel = load_be32(in_.data() + 4);
        if (length > max_frame) return std::nullopt;
        if (in_.size() - descriptor_size < length) break;
        std::string payload = in_.substr(descriptor_size, length);
        in_.erase(0, descriptor_size + length);
        if (channel != command_channel) continue;
        TagReader r(payload);
        Packet p;
        if (!r.u32(p.command) || !r.u32(p.tag)) return std::nullopt;
        p.body = payload.substr(r.position());
        return p;
      }
      if (!receive()) return std::nullopt;
    }
  }

 private:
  // At most 16 KiB is read per call, and the control buffer has room for credentials plus up to 16
  // passed descriptors. End of stream (n == 0) returns false, and so does any other error.
  bool receive() {
    char buf[16384];
    for (;;) {
      iovec iov{buf, sizeof(buf)};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(fd_, POLLIN, deadline_)) return false;
        continue;
      }
      if (n <= 0) return false;
      close_passed_descriptors(msg);
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  // A server may pass descriptors (shared memory) we never asked for; they
  // must not stay open in our process.
  static void close_passed_descriptors(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (fd >= 0) ::close(fd);
      }
    }
  }

  Clock::time_point deadline_;
  int fd_ = -1;
  std::string in_;
};

// A server reply of 0x80000023 keeps 0x23, which is 35.
constexpr std::uint32_t version_mask = 0xFFFFu;  // the upper bits are flags
// Replies are matched to requests by tag. The list requests in read_lists use 2, 3 and 4, which
// must stay distinct from these two.
constexpr std::uint32_t tag_auth = 0;
constexpr std::uint32_t tag_name = 1;

// The list requests carry nothing beyond command and tag.
std::string request(Command command, std::uint32_t tag) {
  return command_frame(TagWriter().u32(command).u32(tag).bytes());
}

// Authenticates and names this client on an open connection; the negotiated
// version, or nullopt when refused or too old.
std::optional<std::uint32_t> open_session(Connection& c) {
  // Our version without the shared-memory and memfd bits: the answers come
  // in the socket, nothing is mapped.
  const std::string auth =
      command_frame(TagWriter().u32(command_auth).u32(tag_auth).u32(our_version).arbitrary(client_cookie()).bytes());
  // Authentication is the first thing sent, so it carries the credentials. Packets with other tags
  // are skipped, an error under tag 0 is a refusal, and the reply must hold exactly one u32. A
  // server at 32 gives 32, one at 40 gives 35, and one at 20 is refused.
  if (!c.send(auth, true)) return std::nullopt;
  std::optional<std::uint32_t> version;
  while (!version) {
    auto p = c.next();
    if (!p) return std::nullopt;
    if (p->tag != tag_auth) continue;  // not ours
    if (p->command == command_error) return std::nullopt;
    if (p->command != command_reply) continue;
    TagReader r(p->body);
    std::uint32_t server = 0;
    if (!r.u32(server) || !r.at_end()) return std::nullopt;
    version = std::min(our_version, server & version_mask);
  }
  if (*version < oldest_version) return std::nullopt;
  return version;
}

std::string name_request() {
  return command_frame(TagWriter()
                           .u32(command_set_client_name)
                           .u32(tag_name)
                           .proplist({{"application.name", "quellon meeting detection"}})
                           .bytes());
}

// Waits for the answers to `pending` (tag -> command asked); `on_reply` gets
// each reply body and says whether it was good.
template <class OnReply>
bool collect(Connection& c, std::map<std::uint32_t, Command> pending, OnReply on_reply) {
  // `pending` is a copy, so erasing answered tags leaves the caller's map alone. Replies may come
  // in any order, and an error under any pending tag aborts the whole collection.
  while (!pending.empty()) {
    auto p = c.next();
    if (!p) return false;
    const auto it = pending.find(p->tag);
    if (it == pending.end()) continue;  // unasked (events, requests of other kinds)
    if (p->command == command_error) return false;
    if (p->command != command_reply) continue;
    if (!on_reply(it->second, p->body)) return false;
    pending.erase(it);
  }
  return true;
}

template <class Use>
bool with_first_server(const std::vector<std::string>& paths, Clock::time_point deadline, Use use) {
  // Only a failed connect moves on to the next path. Once connected, use's result is final, so a
  // refused authentication at the first path returns false without trying the second.
  for (const auto& path : paths) {
    if (Clock::now() >= deadline) return false;
    Connection c(deadline);
    if (!c.connect(path)) continue;  // nobody there: try the next address
    return use(c);                   // someone answered: that is the server
  }
  return false;
}

}  // namespace

std::optional<Lists> read_lists(const std::vector<std::string>& paths, Clock::time_point deadline) {
  Lists lists;
  // The name request and the three list requests go out in one write and are then collected
  // together. Each list body is parsed with the negotiated version and stored by the command it
  // answers. `lists` is returned only when all four replies were good.
  const bool ok = with_first_server(paths, deadline, [&](Connection& c) {
    const auto version = open_session(c);
    if (!version) return false;
    const std::string asks = name_request() + request(command_client_list, 2) + request(command_playback_list, 3) +
                             request(command_record_list, 4);
    if (!c.send(asks, false)) return false;
    const std::map<std::uint32_t, Command> pending = {{tag_name, command_set_client_name},
                                                      {2, command_client_list},
                                                      {3, command_playback_list},
                                                      {4, command_record_list}};
    return collect(c, pending, [&](Command asked, std::string_view body) {
      if (asked == command_set_client_name) return true;  // our client index: not needed
      auto records = parse_list(asked, body, *version);
      if (!records) return false;
      (asked == command_client_list     ? lists.clients
       : asked == command_playback_list ? lists.playback
                                        : lists.record) = std::move(*records);
      return true;
    });
  });
  if (!ok) return std::nullopt;
  return lists;
}

// Uses the same handshake without the lists and is true once the name reply arrives.
bool reachable(const std::vector<std::string>& paths, Clock::time_point deadline) {
  return with_first_server(paths, deadline, [&](Connection& c) {
    if (!open_session(c) || !c.send(name_request(), false)) return false;
    return collect(c, {{tag_name, command_set_client_name}}, [](Command, std::string_view) { return true; });
  });
}

}  // namespace platform::meetings::pulse_wire

#pragma once
// A small client of the PulseAudio native protocol (also spoken by PipeWire's
// pulse server) that only reads who is using the sound server: the clients,
// the playback streams and the record streams. It talks over the server's
// Unix socket itself, so that the meeting detector, which asks every half
// minute, does not keep libpulse and everything it pulls in (codecs, D-Bus,
// X11) mapped into an otherwise idle program. Measured in the idle headless
// program polling a local server, libpulse read the same lists at the cost of
// about 1.3 MiB of proportional memory for its own libraries (2 MiB for the
// whole process, beside the server sharing them) and 0.5 MiB of private dirty
// pages: more than an idle program should carry for a question asked twice
// a minute.
//
// One connection per question: connect, authenticate (credentials, plus the
// cookie), name ourselves, ask the three lists at once, read the answers,
// close. Everything is bounded by one deadline; any answer that does not
// parse is an unreadable list, never a read past the data.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::meetings::pulse_wire {

using Clock = std::chrono::steady_clock;

// The protocol version we speak. Records are laid out by the lower of ours
// and the server's; below `oldest_version` a record stream carries no cork
// state and volume the way we read it, so such servers are not read.
inline constexpr std::uint32_t our_version = 35;
inline constexpr std::uint32_t oldest_version = 22;
inline constexpr std::size_t cookie_size = 256;
inline constexpr std::size_t descriptor_size = 20;
// No answer of the three lists comes near this; a larger frame is a broken
// or hostile peer.
inline constexpr std::size_t max_frame = 16 * 1024 * 1024;
// No property value of the server's is longer (it refuses longer ones).
inline constexpr std::size_t max_property = 64 * 1024;
inline constexpr std::uint32_t invalid_index = 0xFFFFFFFFu;
// Frames on this channel carry commands; others carry audio.
inline constexpr std::uint32_t command_channel = 0xFFFFFFFFu;

enum Command : std::uint32_t {
  command_error = 0,
  command_reply = 2,
  command_auth = 8,
  command_set_client_name = 9,
  command_client_list = 28,
  command_playback_list = 30,  // sink inputs
  command_record_list = 32,    // source outputs
};

// The properties whose values are text (NUL-terminated UTF-8); values that are
// binary are left out.
using Properties = std::map<std::string, std::string>;

// Reads the tagged values of one packet. Every read checks its tag and the
// bytes left; after a failed read the reader stays failed.
class TagReader {
 public:
  explicit TagReader(std::string_view data) : data_(data) {}
  bool u32(std::uint32_t& out);
  bool u8(std::uint8_t& out);
  bool u64(std::uint64_t& out);
  bool s64(std::int64_t& out);
  bool usec(std::uint64_t& out);
  bool boolean(bool& out);
  // 't' text or 'N' for none.
  bool string(std::optional<std::string>& out);
  // 'x': a length and that many bytes, which must be `expected` long when given.
  bool arbitrary(std::string_view& out, std::optional<std::uint32_t> expected = std::nullopt);
  bool timeval(std::uint32_t& seconds, std::uint32_t& micros);
  bool sample_spec();
  bool channel_map();
  bool cvolume();
  bool volume(std::uint32_t& out);
  // Text values go into `out` when given.
  bool proplist(Properties* out);
  bool format_info();
  bool at_end() const { return ok_ && pos_ == data_.size(); }
  bool ok() const { return ok_; }
  std::size_t position() const { return pos_; }

 private:
  bool tag(char expected);
  bool take(std::size_t n, std::string_view& out);
  bool raw_u32(std::uint32_t& out);
  // A 64-bit value (high half first) under `expected`.
  bool tagged_u64(char expected, std::uint64_t& out);
  bool fail() { return ok_ = false; }

  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Builds a packet of tagged values.
class TagWriter {
 public:
  TagWriter& u32(std::uint32_t v);
  TagWriter& string(const std::optional<std::string>& v);
  TagWriter& arbitrary(std::string_view bytes);
  TagWriter& boolean(bool v);
  TagWriter& proplist(const Properties& p);
  const std::string& bytes() const { return out_; }

 private:
  void raw_u32(std::uint32_t v);
  std::string out_;
};

// A packet framed for the command channel.
std::string command_frame(std::string_view packet);

// One entry of a list answer. `client` is the owning client's index for a
// stream (invalid_index when none) and the client's own index for a client.
struct Record {
  std::uint32_t index = invalid_index;
  std::uint32_t client = invalid_index;
  Properties properties;
  bool corked = false;
  bool operator==(const Record&) const = default;
};

// The records of one list answer (the packet after command and tag), laid out
// by `version`; nullopt when anything is missing, mistagged or left over.
std::optional<std::vector<Record>> parse_list(Command list, std::string_view body, std::uint32_t version);

struct Lists {
  std::vector<Record> clients;
  std::vector<Record> playback;  // sink inputs
  std::vector<Record> record;    // source outputs
};

// The socket paths to try, in order, as libpulse finds the server of a local
// user: the `unix:` and plain path entries of $PULSE_SERVER (other forms
// cannot be reached here and are skipped; when it is set, nothing else is
// tried), else the per-user runtime folder's `native`, then the system
// daemon's.
std::vector<std::string> server_paths();

// The cookie we present: $PULSE_COOKIE, else the per-user cookie file, else
// the legacy one in the home folder; all zero when none is readable (the
// server then relies on our credentials).
std::string client_cookie();

// The three lists from the first server in `paths` that accepts us; nullopt
// when none does by the deadline or an answer is malformed or an error.
std::optional<Lists> read_lists(const std::vector<std::string>& paths, Clock::time_point deadline);
// Whether a server in `paths` accepts us (connect, authenticate, name).
bool reachable(const std::vector<std::string>& paths, Clock::time_point deadline);

}  // namespace platform::meetings::pulse_wire

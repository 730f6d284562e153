/*
 * Rebuilds a meeting's WAV from the capture helper's two raw spool files, system audio and
 * microphone, each a run of little-endian 32-bit floats. recover_recording checks the name and the
 * folder. recover_recording_beneath finds the spools beside the WAV and can first make sure
 * nothing still writes them. write_mixed_wav_from_spool sums the two spools into one 16-bit mono
 * PCM file, reading them three times through freshly opened SpoolReader pairs: for the length, for
 * the peak, and to write. The result is written under a temporary name in the same folder and
 * renamed over the target, and the spools are removed only afterwards.
 */
#include "recording/spool_recovery.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "recording/folder_entries.hpp"
#include "recording/helper_processes.hpp"
#include "store/data_guard.hpp"

namespace recording {

namespace {

constexpr std::size_t file_buffer_bytes = 262144;
// Each block reads 256 KiB of floats from each spool and writes 128 KiB of 16-bit output.
constexpr std::size_t block_samples = 65536;
constexpr const char* system_suffix = ".sck-system.f32";
constexpr const char* mic_suffix = ".sck-mic.f32";
constexpr const char* not_a_regular_file = "not a regular file";
constexpr const char* not_recoverable_message = "この議事録の録音は復元の対象ではありません";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// On POSIX, native() is the raw byte string; every caller here refuses a name that is not valid
// UTF-8.
std::optional<std::string> utf8_text(const fs::path& p) {
  std::string s = p.native();
  if (!base::utf8::is_valid(s)) return std::nullopt;
  return s;
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Builds the 44-byte PCM header: format 1, one channel, 16000 samples per second, 32000 bytes per
// second, 2-byte frames of 16 bits. For n = 16000 the data size is 32000 and the RIFF size 32036.
std::string wav_header(std::uint64_t n) {
  std::string h;
  h.reserve(44);
  h += "RIFF";
  put_u32(h, static_cast<std::uint32_t>(36 + 2 * n));
  h += "WAVE";
  h += "fmt ";
  put_u32(h, 16);
  put_u16(h, 1);
  put_u16(h, 1);
  put_u32(h, 16000);
  put_u32(h, 32000);
  put_u16(h, 2);
  put_u16(h, 16);
  h += "data";
  put_u32(h, static_cast<std::uint32_t>(2 * n));
  return h;
}

// What `path` is opened as relative to `dir`: the path itself, or with a
// folder open the entry of that name.
fs::path entry(const fs::path& path, int dir) { return dir == AT_FDCWD ? path : path.filename(); }

// Both readers opened afresh.
base::Result<std::pair<SpoolReader, SpoolReader>> open_pair(const std::optional<fs::path>& system,
                                                            const std::optional<fs::path>& microphone, int dir) {
  // Each pass opens both files anew because a SpoolReader only reads forward; an absent path gives
  // an empty reader.
  auto s = SpoolReader::open(system, dir);
  if (!s) return base::err(s.error());
  auto m = SpoolReader::open(microphone, dir);
  if (!m) return base::err(m.error());
  return std::make_pair(std::move(*s), std::move(*m));
}

// Reads both readers block by block for `n` samples, handing each pair of
// blocks (and its length) to `each`.
template <class F>
base::Status<> for_each_block(std::pair<SpoolReader, SpoolReader>& readers, std::uint64_t n, F each) {
  // For n = 100000 the blocks are 65536 and 34464 samples, with the buffers shrunk for the last
  // one. A spool shorter than n reads as zeros past its end, which pads it with silence.
  std::vector<float> sys(block_samples), mic(block_samples);
  std::uint64_t done = 0;
  while (done < n) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(block_samples, n - done));
    sys.resize(k);
    mic.resize(k);
    if (auto r = readers.first.read(sys); !r) return base::err(r.error());
    if (auto r = readers.second.read(mic); !r) return base::err(r.error());
    if (auto r = each(sys, mic, k); !r) return r;
    done += k;
  }
  return base::ok_status();
}

// With peak 2.5, a sum of 1.25 becomes 0.5 and then 16383. NaN becomes -1.0 (-32767), the clamp
// holds out-of-range values at full scale, and truncation rounds toward zero.
std::int16_t to_sample(float s, bool scale, float peak) {
  if (scale) s /= peak;
  if (std::isnan(s)) s = -1.0f;
  s = std::clamp(s, -1.0f, 1.0f);
  return static_cast<std::int16_t>(std::trunc(s * 32767.0f));
}

// The size of the entry `name` of the folder open as `dir` (what a link
// there leads to, below the folder or not, as a size query of the path
// would); 0 when it cannot be read.
std::uint64_t size_or_zero(int dir, const std::string& name) {
  // A spool that disappears reads as 0, which differs from the size it had when it was found, so
  // the stability check sees it as changing.
  const auto st = folder_entries::status(dir, name, true);
  return st ? static_cast<std::uint64_t>(st->st_size) : 0;
}

// The spool files of `wav` as `size_of` sees them, named beside `wav`.
template <class SizeOf>
std::vector<fs::path> spools_of(const fs::path& wav, SizeOf size_of) {
  if (!wav.has_filename()) return {};
  auto stem = utf8_text(wav.stem());
  if (!stem) return {};
  std::vector<fs::path> out;
  for (const char* suffix : {system_suffix, mic_suffix}) {
    const std::string name = *stem + suffix;
    const auto size = size_of(name);
    // Fewer than four bytes hold no whole sample, so such a spool is not listed. The system spool
    // is listed before the microphone spool.
    if (size && *size > 3) out.push_back(wav.parent_path() / name);
  }
  return out;
}

}  // namespace

base::Result<SpoolReader> SpoolReader::open(const std::optional<fs::path>& path, int dir) {
  SpoolReader reader;
  // Without a path the reader has no file and 0 samples, and its reads give silence.
  if (!path) return reader;
  auto fail = [&](const std::string& why) { return base::err(fmt::format("{}: {}", base::fs::lossy(*path), why)); };
  // Only the regular file the capture wrote is a spool: a link put in its
  // place (or a FIFO, which would block) is refused, never read through.
  base::fs::Fd fd(::openat(dir, entry(*path, dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // O_NOFOLLOW on a link fails with ELOOP, which is reported as not a regular file.
  if (!fd) return fail(errno == ELOOP ? std::string(not_a_regular_file) : base::fs::errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(base::fs::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file);
  // If fdopen fails, the Fd still owns the descriptor and closes it; once fdopen succeeds the FILE
  // owns it, hence release.
  std::FILE* f = ::fdopen(fd.get(), "rb");
  if (!f) return fail(base::fs::errno_text(errno));
  fd.release();
  std::setvbuf(f, nullptr, _IOFBF, file_buffer_bytes);
  reader.file_ = std::shared_ptr<std::FILE>(f, [](std::FILE* x) { std::fclose(x); });
  // Four bytes make one sample; trailing bytes that do not make a whole sample are not counted.
  reader.samples_ = static_cast<std::uint64_t>(st.st_size) / 4;
  return reader;
}

base::Status<> SpoolReader::read(std::vector<float>& buffer) {
  // Zero-filling first leaves silence in whatever part of the buffer a short read at end of file
  // does not reach.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  if (!file_) return base::ok_status();
  std::vector<unsigned char> bytes(buffer.size() * 4);
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file_.get());
  // A short count is an error only when ferror says so; otherwise it is end of file.
  if (got < bytes.size() && std::ferror(file_.get())) return base::err(base::fs::errno_text(errno));
  for (std::size_t i = 0; i + 4 <= got; i += 4) {
    // The bytes are assembled little-endian by hand, so the value does not depend on the host's
    // byte order.
    const std::uint32_t bits = static_cast<std::uint32_t>(bytes[i]) | static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
                               static_cast<std::uint32_t>(bytes[i + 2]) << 16 |
                               static_cast<std::uint32_t>(bytes[i + 3]) << 24;
    buffer[i / 4] = std::bit_cast<float>(bits);
  }
  return base::ok_status();
}

std::vector<fs::path> recording_spool_paths(const fs::path& wav) {
  return spools_of(wav, [&](const std::string& name) -> std::optional<std::uint64_t> {
    std::error_code ec;
    const auto size = fs::file_size(wav.parent_path() / name, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
  });
}

std::vector<fs::path> recording_spool_paths(const base::OpenedRoot& folder, const fs::path& wav) {
  return spools_of(wav, [&](const std::string& name) -> std::optional<std::uint64_t> {
    const auto st = folder_entries::status(folder.fd(), name, true);
    if (!st) return std::nullopt;
    return static_cast<std::uint64_t>(st->st_size);
  });
}

bool is_recording_spool(const std::string& name) {
  return starts_with(name, "meeting_") && (ends_with(name, system_suffix) || ends_with(name, mic_suffix));
}

bool recording_spool_exists(const std::string& audioPath) {
  const fs::path wav(audioPath);
  // A WAV not named through the output folder's spelling is checked by its own path.
  if (!base::spelled_through(wav, base::paths::output_dir_spelled()))
    return !recording_spool_paths(wav).empty();
  // Named through the output folder: asked below that folder by its rule.
  auto root = base::open_output_root();
  // Gives false when the output folder cannot be opened or the path is not an entry of it.
  return root && root->entry_name(wav) && !recording_spool_paths(*root, wav).empty();
}

bool sck_writer_alive(const fs::path& wav) {
  auto stem = utf8_text(wav.stem());
  // Only a meeting_ stem made of letters, digits, _ and - is handed to capture_helper_running_for;
  // any other stem counts as having no writer.
  if (!stem || stem->size() < 8 || !starts_with(*stem, "meeting_")) return false;
  for (char c : *stem)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return capture_helper_running_for(*stem);
}

base::Result<std::string> recover_recording_from_spool_with(const fs::path& wav, bool check_writer) {
  const auto name = utf8_text(wav.filename());
  // Only meeting_ files named directly in the output folder, as it is spelled, can be recovered.
  if (!name || !starts_with(*name, "meeting_") || wav.parent_path() != base::paths::output_dir_spelled())
    return base::err(not_recoverable_message);
  auto root = base::open_output_root();
  if (!root) return base::err(root.error().text());
  return recover_recording_beneath(*root, wav, check_writer);
}

base::Result<std::string> recover_recording_beneath(const base::OpenedRoot& folder, const fs::path& wav,
                                                    bool check_writer) {
  const auto name = utf8_text(wav.filename());
  if (!name || !starts_with(*name, "meeting_") || !folder.entry_name(wav)) return base::err(not_recoverable_message);
  const auto spools = recording_spool_paths(folder, wav);
  std::optional<fs::path> system, microphone;
  for (const auto& s : spools) {
    const std::string text = s.filename().native();
    // The first spool of each kind is taken.
    if (!system && ends_with(text, system_suffix)) system = s;
    if (!microphone && ends_with(text, mic_suffix)) microphone = s;
  }
  if (!system && !microphone) return base::err("録音の生データが見つかりません");
  if (check_writer) {
    if (sck_writer_alive(wav))
      return base::err("録音の部品がまだ録音を書き出しています。少し待ってから、もう一度押してください");
    std::vector<std::uint64_t> before;
    for (const auto& s : spools) before.push_back(size_or_zero(folder.fd(), s.filename()));
    // Sizes are sampled 1.5 seconds apart; any change means the spools are still being written.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (std::size_t i = 0; i < spools.size(); ++i)
      if (size_or_zero(folder.fd(), spools[i].filename()) != before[i])
        return base::err("録音がまだ続いているようです。録音を止めてから、もう一度押してください");
  }
  fs::path target = wav;
  // The target is always the .wav sibling: meeting_x.flac gives meeting_x.wav.
  target.replace_extension("wav");
  auto written = write_mixed_wav_from_spool(system, microphone, target, folder.fd());
  if (!written) return base::err(written.error());
  // The spools are unlinked only after the WAV is in place; a failed unlink is ignored.
  for (const auto& s : spools) ::unlinkat(folder.fd(), s.filename().c_str(), 0);
  return base::fs::lossy(target);
}

base::Result<std::string> recover_recording(const std::string& audioPath) {
  // The command path always checks first for a live writer.
  return recover_recording_from_spool_with(audioPath, true);
}

base::Result<std::uint64_t> write_mixed_wav_from_spool(const std::optional<fs::path>& system,
                                                       const std::optional<fs::path>& microphone,
                                                       const fs::path& target, int dir) {
  // Length: the longer spool; the shorter one is padded with silence.
  std::uint64_t n = 0;
  {
    auto readers = open_pair(system, microphone, dir);
    if (!readers) return base::err(readers.error());
    // The longer spool sets the length; the readers close at the end of this block.
    n = std::max(readers->first.samples(), readers->second.samples());
  }
  if (n == 0) return base::err("録音の生データが空でした");
  // Both limits are checked before any file is created, and the cap bounds n before wav_header
  // narrows its sizes to 32 bits.
  if (n > max_wav_samples) return base::err("録音が長すぎて WAV に書けません");

  // Peak of the mix, so that a loud mix is scaled down instead of clipped.
  float peak = 0.0f;
  {
    auto readers = open_pair(system, microphone, dir);
    if (!readers) return base::err(readers.error());
    auto pass = for_each_block(*readers, n, [&](const std::vector<float>& s, const std::vector<float>& m,
                                                std::size_t k) {
      for (std::size_t i = 0; i < k; ++i) {
        // The peak is taken of the summed signal, because the sum is what gets written.
        const float v = std::fabs(s[i] + m[i]);
        if (v > peak) peak = v;
      }
      return base::ok_status();
    });
    if (!pass) return base::err(pass.error());
  }
  // Only a mix above full scale is scaled; a quieter mix is written unchanged.
  const bool scale = peak > 1.0f;

  // A name of our own, made here and never opened through a link: whatever
  // already has it (a link planted at a guessable name) is neither written
  // through nor removed. A recovery cut short leaves a name the next start's
  // sweep removes.
  const fs::path temporary = entry(store::fresh_temporary_for(target), dir);
  // created tells fail whether a temporary now exists and must be unlinked.
  bool created = false;
  auto fail = [&](const std::string& why) -> base::Result<std::uint64_t> {
    if (created) ::unlinkat(dir, temporary.c_str(), 0);
    return base::err(fmt::format("WAV に書けませんでした ({})", why));
  };
  // O_EXCL with O_NOFOLLOW makes the open fail rather than reuse any entry already at that name.
  const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          base::fs::private_file_mode);
  if (fd < 0) return fail(base::fs::errno_text(errno));
  created = true;
  std::FILE* raw = ::fdopen(fd, "wb");
  if (!raw) {
    const int e = errno;
    ::close(fd);
    return fail(base::fs::errno_text(e));
  }
  std::shared_ptr<std::FILE> out(raw, [](std::FILE* x) { std::fclose(x); });
  std::setvbuf(out.get(), nullptr, _IOFBF, file_buffer_bytes);
  auto write_all = [&](const void* data, std::size_t size) -> base::Status<> {
    if (std::fwrite(data, 1, size, out.get()) != size) return base::err(base::fs::errno_text(errno));
    return base::ok_status();
  };
  const std::string header = wav_header(n);
  // The header can hold the final sizes up front because the first pass already counted n.
  if (auto r = write_all(header.data(), header.size()); !r) return fail(r.error());
  {
    auto readers = open_pair(system, microphone, dir);
    if (!readers) return fail(readers.error());
    std::vector<unsigned char> bytes(block_samples * 2);
    auto pass = for_each_block(*readers, n, [&](const std::vector<float>& s, const std::vector<float>& m,
                                                std::size_t k) {
      for (std::size_t i = 0; i < k; ++i) {
        const auto v = static_cast<std::uint16_t>(to_sample(s[i] + m[i], scale, peak));
        bytes[2 * i] = static_cast<unsigned char>(v & 0xff);
        bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
      }
      return write_all(bytes.data(), 2 * k);
    });
    if (!pass) return fail(pass.error());
  }
  // Flushed and synced before the rename, so the data is on disk before the target name points to
  // it.
  if (std::fflush(out.get()) != 0) return fail(base::fs::errno_text(errno));
  if (::fsync(::fileno(out.get())) != 0) return fail(base::fs::errno_text(errno));
  out.reset();

  // renameat replaces the target in one step; if it fails, the temporary is removed and the target
  // is left untouched.
  if (::renameat(dir, temporary.c_str(), dir, entry(target, dir).c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir, temporary.c_str(), 0);
    return base::err(fmt::format("WAV を置き換えられませんでした ({})", base::fs::errno_text(error)));
  }
  // The folder is synced as well, so the renamed entry is flushed with the data.
  if (dir == AT_FDCWD) {
    (void)base::fs::sync_dir(target.parent_path());
  } else if (base::fs::Fd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
    // The folder may be open only as a path: its entries are flushed
    // through a descriptor of its own.
    (void)::fsync(folder.get());
  }
  // Gives the number of samples written, one 16-bit frame each.
  return n;
}

}  // namespace recording

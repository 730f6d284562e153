// FLAC copies of finished recordings and preview clips: real ffmpeg and
// ffprobe on generated audio, shell stand-ins for the tools where a failure
// or a slow run has to be shown.
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/fs.hpp"
#include "base/output_links_testing.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "recording/flac_compress.hpp"
#include "recording/housekeeping.hpp"
#include "recording/preview_clip.hpp"
#include "recording/siphash.hpp"
#include "store/meeting_store.hpp"

namespace recording {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;
using namespace std::chrono_literals;
namespace jobs = store::audio_generation;

// A name of the form "meeting_<stem>.wav" is accepted as a finished recording. "recording_1.wav"
// below is refused.
constexpr const char* kWavName = "meeting_20260101_100000.wav";

// A data folder of its own, a 20 s recording in its output folder, and
// stand-in tools that note each run in `runs`.
struct DataFolder {
  // `tmp` comes first so the environment variables below can point into it. Members are destroyed
  // in reverse order, so they are restored before the folder is deleted.
  TempDir tmp;
  ScopedEnv data_env{"QUELLON_DATA_DIR", (tmp / "data").string()};
  // Every scripted tool appends its name here, one line per run. tool_runs() then shows which
  // tools ran and in what order.
  fs::path runs = tmp / "runs.txt";
  ScopedEnv runs_env{"FAKE_TOOL_RUNS", runs.string()};

  // The output folder is resolved through base::paths on each call, so it follows the data folder
  // that `data_env` set.
  fs::path output() const { return base::paths::output_dir(); }
  fs::path wav() const { return output() / kWavName; }
  fs::path flac() const { return output() / "meeting_20260101_100000.flac"; }

  // A sine tone of `seconds`, by default as 16 kHz mono 16-bit PCM.
  static void make_wav(const fs::path& path, double seconds,
                       const std::vector<std::string>& format = {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"}) {
    // The arguments are built in order: the lavfi sine input, then the format options, then -y and
    // the path. A failed ASSERT here returns only from this helper, not from the calling test.
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=" + std::to_string(seconds)};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.insert(argv.end(), {"-y", path.string()});
    auto made = base::run(argv, 60s);
    ASSERT_TRUE(made && made->status.success()) << path;
  }
  void recording(double seconds = 20) { make_wav(wav(), seconds); }

  // A shell script standing in for a tool; every run appends its name to `runs`.
  fs::path tool(const std::string& name, const std::string& body) const {
    // The script's first line logs the tool's name, and the given body follows. Setting owner_all
    // makes it executable and clears the group and other bits.
    const fs::path path = tmp / name;
    base::testing::write(path, "#!/bin/sh\necho " + name + " >> \"$FAKE_TOOL_RUNS\"\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // An empty string means no scripted tool ran at all.
  std::string tool_runs() const { return fs::exists(runs) ? base::testing::read(runs) : ""; }

  // ffprobe that answers 20 s for the WAV and $FAKE_FLAC_SECONDS otherwise.
  fs::path fake_ffprobe() const {
    // The loop leaves the last argument in $last. A .wav path answers 20.000000, and anything else
    // answers $FAKE_FLAC_SECONDS, which one case sets to "N/A".
    return tool("ffprobe", "for a; do last=$a; done\ncase \"$last\" in *.wav) echo 20.000000 ;; *) echo "
                           "\"$FAKE_FLAC_SECONDS\" ;; esac");
  }
  // ffmpeg that writes $FAKE_FFMPEG_BYTES bytes to its last argument.
  fs::path fake_ffmpeg() const {
    // ${last#file:} strips a leading "file:" from the output argument. `head -c N /dev/zero` then
    // writes exactly N zero bytes there.
    return tool("ffmpeg", "for a; do last=$a; done\nhead -c \"$FAKE_FFMPEG_BYTES\" /dev/zero > \"${last#file:}\"");
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(output())) {
      const auto name = e.path().filename().string();
      // Any name starting with "converted_" counts, numbered or not, so any temporary left by
      // compression shows up.
      if (name.starts_with("converted_")) names.push_back(name);
    }
    return names;
  }
};

std::uint64_t size_of(const fs::path& p) { return fs::file_size(p); }
unsigned mode_of(const fs::path& p) {
  struct stat st;
  // The answer is 0 when stat fails, so a missing file never passes a 0600 check.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

double probed_seconds(const fs::path& p) {
  auto out = base::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                        p.string()},
                       30s);
  // Asks for the container duration as a bare number and gives -1 when ffprobe fails. Output that
  // is not a number would make std::stod throw.
  return out && out->status.success() ? std::stod(out->out) : -1;
}

// ---- names ------------------------------------------------------------------

TEST(SipHash13, KnownAnswers) {
  // Over the text's bytes followed by 0xFF, keys 0.
  struct Case {
    std::string text;
    std::uint64_t hash;
  } cases[] = {
      {"", 0x30406ea523c53defULL},
      {"abc", 0xef09e0f4895a251dULL},
      {"/data/output/meeting_20260101_100000.wav", 0xbff139bde078ebceULL},
      {"会議の録音.flac", 0xe02a1d8ccc731369ULL},
  };
  for (const auto& c : cases) {
    // A 0xFF byte is appended to the text before hashing with zero keys. The same hash appears
    // below inside the clip prefix.
    EXPECT_EQ(siphash13(c.text + "\xff"), c.hash) << c.text;
  }
  // The prefix is "clip_", the 16 hex digits of the path's hash, and "_". For the empty path the
  // digits are those of the empty-text case.
  EXPECT_EQ(preview_clip_prefix("/data/output/meeting_20260101_100000.wav"), "clip_bff139bde078ebce_");
  EXPECT_EQ(preview_clip_prefix(""), "clip_30406ea523c53def_");
}

TEST(ShortestDecimal, AsFfmpegGetsThem) {
  const std::pair<double, const char*> cases[] = {
      {12, "12"}, {1.5, "1.5"}, {0, "0"}, {0.1, "0.1"}, {12.345, "12.345"}, {2.655, "2.655"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {30, "30"},
  };
  // Decimals are written without an exponent and with no trailing zeros or point: 1e-7 gives
  // "0.0000001" and 1e21 gives 22 digits.
  for (const auto& [value, text] : cases) EXPECT_EQ(shortest_decimal(value), text) << value;
}

// ---- compression ------------------------------------------------------------------

TEST(CompressFinishedAudio, PublishesTheFlacAndRemovesTheWavAndItsClips) {
  DataFolder d;
  d.recording();
  const fs::path preview = preview_dir();
  fs::create_directories(preview);
  // Clips named after the WAV or after its FLAC twin belong to this recording. The clip of
  // /elsewhere must survive the compression.
  const auto clip_of_wav = preview / (preview_clip_prefix(d.wav().string()) + "100_200.wav");
  const auto clip_of_flac = preview / (preview_clip_prefix(d.flac().string()) + "100_200.wav");
  const auto other_clip = preview / (preview_clip_prefix("/elsewhere/meeting_x.wav") + "100_200.wav");
  for (const auto& clip : {clip_of_wav, clip_of_flac, other_clip}) base::testing::write(clip, std::string(100, 'x'));

  // The result is a Result holding an optional path. An ok result with a value means the FLAC was
  // published under that path.
  auto done = compress_finished_audio(d.wav().string());
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(**done, d.flac().string());
  EXPECT_FALSE(fs::exists(d.wav()));
  EXPECT_EQ(mode_of(d.flac()), 0600u);
  // The published FLAC must keep the source's 20 s, within 0.05 s as ffprobe measures it.
  EXPECT_NEAR(probed_seconds(d.flac()), 20.0, 0.05);
  EXPECT_FALSE(fs::exists(clip_of_wav));
  EXPECT_FALSE(fs::exists(clip_of_flac));
  EXPECT_TRUE(fs::exists(other_clip));
  EXPECT_TRUE(d.leftovers().empty());
  // Done once: the WAV is gone, so a second call does nothing.
  auto again = compress_finished_audio(d.wav().string());
  ASSERT_TRUE(again.ok());
  // An ok result with no value means no work was done, as opposed to an error.
  EXPECT_FALSE(again->has_value());
}

// Each refused path needs a job reserved for it. The answer is ok but empty, and the empty runs
// file proves no tool was started.
TEST(CompressFinishedAudio, NotAFinishedRecordingOfTheOutputFolderRunsNothing) {
  DataFolder d;
  d.recording();
  const AudioTools fakes{d.fake_ffmpeg().string(), d.fake_ffprobe().string()};
  TempDir elsewhere;
  DataFolder::make_wav(elsewhere / kWavName, 1);
  DataFolder::make_wav(d.output() / "recording_1.wav", 1);
  // The name sits in the output folder, but its link leads to the WAV in another folder.
  fs::create_symlink(elsewhere / kWavName, d.output() / "meeting_link.wav");
  base::testing::write(d.output() / "meeting_twin.flac", "flac");
  // A WAV with a FLAC of the same stem beside it is refused, and the WAV is kept.
  DataFolder::make_wav(d.output() / "meeting_twin.wav", 1);

  const std::string cases[] = {
      (elsewhere / kWavName).string(),                  // another folder
      (d.output() / "recording_1.wav").string(),        // not a recording's name
      (d.output() / "meeting_twin.flac").string(),      // already FLAC
      (d.output() / "meeting_twin.wav").string(),       // its twin exists
      (d.output() / "meeting_link.wav").string(),       // a link to elsewhere
      (d.output() / "meeting_missing.wav").string(),    // no such file
      std::string("output/") + kWavName,                // not absolute
  };
  for (const auto& path : cases) {
    auto job = jobs::Job::reserve(path);
    auto r = compress_audio_file_with_job(path, job, fakes);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << path;
  }
  EXPECT_EQ(d.tool_runs(), "");
  EXPECT_TRUE(fs::exists(d.output() / "meeting_twin.wav"));
  EXPECT_TRUE(d.leftovers().empty());
}

// Header durations must match ffprobe to 1 ms. ffmpeg writes pcm_f32le as WAVE_FORMAT_EXTENSIBLE,
// which the header read leaves to ffprobe. Text, links and missing files give no duration.
TEST(WavHeaderDuration, AgreesWithFfprobeAndRefusesWhatIsNotAWav) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> format;
    double seconds;
    bool from_header;  // else left to ffprobe
  } cases[] = {
      {"mono16k.wav", {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"}, 3.25, true},
      {"stereo44k.wav", {"-ac", "2", "-ar", "44100", "-c:a", "pcm_s16le"}, 2.5, true},
      // ffmpeg writes 32-bit samples as WAVE_FORMAT_EXTENSIBLE.
      {"float48k.wav", {"-ac", "2", "-ar", "48000", "-c:a", "pcm_f32le"}, 1.75, false},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=" + std::to_string(c.seconds)};
    argv.insert(argv.end(), c.format.begin(), c.format.end());
    argv.insert(argv.end(), {"-y", path.string()});
    auto made = base::run(argv, 60s);
    ASSERT_TRUE(made && made->status.success()) << c.name;
    const auto secs = wav_header_duration_secs(path);
    if (!c.from_header) {
      EXPECT_FALSE(secs.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(secs.has_value()) << c.name;
    EXPECT_NEAR(*secs, probed_seconds(path), 0.001) << c.name;
    EXPECT_NEAR(*secs, c.seconds, 0.001) << c.name;
  }
  base::testing::write(dir / "text.wav", "RIFF but not really a WAV file at all, only text");
  fs::create_symlink(dir / "mono16k.wav", dir / "link.wav");
  EXPECT_FALSE(wav_header_duration_secs(dir / "text.wav"));
  // The link's target is a valid WAV, yet the link itself is refused.
  EXPECT_FALSE(wav_header_duration_secs(dir / "link.wav"));
  EXPECT_FALSE(wav_header_duration_secs(dir / "missing.wav"));
}

// The header as the capture helper writes it (44 bytes, PCM), then changed
// one field at a time.
std::string le(std::uint32_t value, int bytes) {
  std::string out;
  // Writes the low byte first, for example le(16, 4) gives 10 00 00 00.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}
std::string wav_head(std::uint32_t data_bytes, std::uint16_t channels = 2, std::uint32_t rate = 48000,
                     std::uint16_t tag = 1, const std::string& extra_chunk = "") {
  // 16-bit samples, so a frame is channels × 2 bytes. For the defaults that is 4 bytes and a byte
  // rate of 48000 × 4 = 192000.
  const std::uint32_t block = channels * 2u;
  // The RIFF size counts everything after its own field: 4 + 24 + 8 = 36 header bytes, plus any
  // extra chunk, plus the data.
  return "RIFF" + le(36 + static_cast<std::uint32_t>(extra_chunk.size()) + data_bytes, 4) + "WAVE" + extra_chunk +
         "fmt " + le(16, 4) + le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * block, 4) + le(block, 2) +
         le(16, 2) + "data" + le(data_bytes, 4);
}

TEST(WavHeaderDuration, ReadsPlainHeadersAndLeavesTheRestToFfprobe) {
  // Ten seconds of 48 kHz stereo 16-bit audio is 48000 × 4 × 10 = 1,920,000 bytes.
  const std::uint32_t ten_seconds = 48000 * 4 * 10;
  std::string rf64 = wav_head(ten_seconds);
  rf64.replace(0, 4, "RF64");
  std::string unfinished_riff = wav_head(ten_seconds);
  // Offset 4 is the RIFF size field, zeroed here as in a header whose size was never written back.
  unfinished_riff.replace(4, 4, le(0, 4));
  // An odd-sized chunk before the format is padded to an even size.
  const std::string odd_chunk = "LIST" + le(3, 4) + "abc" + std::string(1, '\0');
  struct Case {
    const char* what;
    std::string head;
    std::uint64_t file_size;
    std::optional<double> seconds;
  } cases[] = {
      {"the capture helper's header", wav_head(ten_seconds), 44 + ten_seconds, 10.0},
      {"mono 16 kHz", wav_head(16000 * 2 * 3, 1, 16000), 44 + 16000 * 2 * 3, 3.0},
      {"a chunk before the format", wav_head(ten_seconds, 2, 48000, 1, odd_chunk), 56 + ten_seconds, 10.0},
      {"cut short: the frames the file holds", wav_head(ten_seconds), 44 + ten_seconds / 2, 5.0},
      {"no data yet", wav_head(ten_seconds), 44, 0.0},
      {"WAVE_FORMAT_EXTENSIBLE", wav_head(ten_seconds, 2, 48000, 0xFFFE), 44 + ten_seconds, std::nullopt},
      {"a compressed format", wav_head(ten_seconds, 2, 48000, 0x55), 44 + ten_seconds, std::nullopt},
      {"RF64", rf64, 44 + ten_seconds, std::nullopt},
      {"RIFF size never filled in", unfinished_riff, 44 + ten_seconds, std::nullopt},
      {"data size never filled in", wav_head(0xFFFFFFFFu), 44 + ten_seconds, std::nullopt},
      {"data size zero", wav_head(0), 44 + ten_seconds, std::nullopt},
      {"no data chunk", wav_head(ten_seconds).substr(0, 36), 36, std::nullopt},
      {"header cut inside the format", wav_head(ten_seconds).substr(0, 30), 30, std::nullopt},
      {"not a WAV", "RIFF but not really a WAV file at all", 37, std::nullopt},
  };
  for (const auto& c : cases) {
    // The file size is passed apart from the header bytes, so a shorter file limits the frames.
    // For example, 44 + 960,000 bytes at 192,000 bytes/s gives 5.0 s despite the 10 s data size.
    const auto secs = wav_duration_from_header(c.head, c.file_size);
    ASSERT_EQ(secs.has_value(), c.seconds.has_value()) << c.what;
    if (secs) {
      // The header arithmetic is exact, hence the 1e-9 tolerance.
      EXPECT_NEAR(*secs, *c.seconds, 1e-9) << c.what;
    }
  }
}

// Real encodings, some of them then cut or changed: where the STREAMINFO
// read gives a length it is ffprobe's, and where it gives none the decision
// falls to ffprobe; either way the copy is judged as ffprobe alone judges it.
TEST(FlacHeaderDuration, GivesTheDecisionFfprobeGives) {
  DataFolder d;
  const fs::path dir = d.tmp / "flac";
  fs::create_directories(dir);
  // Returns the encoded bytes so later cases can change them. A failed ffmpeg run is only an
  // EXPECT because this lambda returns a value.
  const auto encode = [&](const char* name, double seconds, std::vector<std::string> format) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=" + std::to_string(seconds)};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.insert(argv.end(), {"-c:a", "flac", "-compression_level", "5", "-y", (dir / name).string()});
    auto made = base::run(argv, 60s);
    EXPECT_TRUE(made && made->status.success()) << name;
    return base::testing::read(dir / name);
  };
  const std::string mono = encode("mono16k.flac", 3.25, {"-ac", "1", "-ar", "16000"});
  encode("stereo44k.flac", 2.5, {"-ac", "2", "-ar", "44100"});
  // Through a pipe the encoder cannot come back to fill the total in.
  {
    // Writing to stdout leaves the encoder unable to seek back, so the STREAMINFO total stays
    // unset.
    auto piped = base::run({"sh", "-c", "ffmpeg -nostdin -v error -f lavfi -i sine=duration=2 -ac 1 -ar 16000 "
                                        "-c:a flac -f flac - > '" + (dir / "piped.flac").string() + "'"},
                           60s);
    ASSERT_TRUE(piped && piped->status.success());
  }
  std::string zero_total = mono;
  // STREAMINFO starts at byte 8, after "fLaC" and the 4-byte block header. The 36-bit
  // total-samples field is the low nibble of byte 13 plus bytes 14–17, and both are cleared here.
  zero_total[8 + 13] = static_cast<char>(zero_total[8 + 13] & 0xf0);
  zero_total.replace(8 + 14, 4, std::string(4, '\0'));
  std::string no_rate = mono;
  // The 20-bit sample rate is bytes 10–11 plus the high nibble of byte 12. Clearing them makes the
  // rate zero.
  no_rate.replace(8 + 10, 2, std::string(2, '\0'));
  no_rate[8 + 12] = static_cast<char>(no_rate[8 + 12] & 0x0f);
  std::string not_streaminfo_first = mono;
  // Byte 4 is the first block header byte. A value of 4 clears the last-block flag and makes the
  // first block VORBIS_COMMENT instead of STREAMINFO.
  not_streaminfo_first[4] = 4;
  // ffmpeg's metadata ends with 8 KiB of padding, the last block.
  const std::size_t metadata_end = 8288;
  ASSERT_GT(mono.size(), metadata_end);
  // Checks that the offset is the first frame's start, so the metadata-only copy holds all of the
  // metadata and no audio.
  ASSERT_EQ(static_cast<unsigned char>(mono[metadata_end]), 0xffu) << "the first frame's sync code";
  const struct {
    const char* name;
    std::string bytes;  // empty: the encoding as it is
    double seconds;     // of the source
    bool from_header;
  } cases[] = {
      {"mono16k.flac", "", 3.25, true},
      {"stereo44k.flac", "", 2.5, true},
      {"cut-in-frames.flac", mono.substr(0, mono.size() / 2), 3.25, true},
      {"metadata-only.flac", mono.substr(0, metadata_end), 3.25, true},
      {"piped.flac", "", 2.0, false},
      {"zero-total.flac", zero_total, 3.25, false},
      {"no-rate.flac", no_rate, 3.25, false},
      {"not-streaminfo-first.flac", not_streaminfo_first, 3.25, false},
      {"cut-in-metadata.flac", mono.substr(0, metadata_end - 100), 3.25, false},
      {"cut-in-streaminfo.flac", mono.substr(0, 30), 3.25, false},
      {"text.flac", "fLaC but then only text, no metadata blocks at all", 3.25, false},
  };
  // Whenever the header read gives a length, ffprobe must give one too, within 1e-5 s, and it must
  // equal the source's length. A copy cut in its frames still reports 3.25 s from its STREAMINFO.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    if (!c.bytes.empty()) base::testing::write(path, c.bytes);
    auto job = jobs::Job::reserve(path);
    const auto probed = probe_duration_secs(path.string(), job, "ffprobe");
    const auto header = flac_header_duration_secs(path);
    ASSERT_EQ(header.has_value(), c.from_header);
    if (header) {
      ASSERT_TRUE(probed.has_value()) << "ffprobe has no length";
      EXPECT_NEAR(*header, *probed, 1e-5);
      EXPECT_NEAR(*header, c.seconds, 1e-9);
    }
    // Accepts a copy within 1.0 s of the source. The comparison below checks that preferring the
    // header's length never changes the verdict ffprobe alone would give.
    const auto accepts = [&](std::optional<double> d1) { return d1 && std::fabs(c.seconds - *d1) <= 1.0; };
    EXPECT_EQ(accepts(header ? header : probed), accepts(probed));
  }
  fs::create_symlink(dir / "mono16k.flac", dir / "link.flac");
  // A link to a valid FLAC is refused like a missing file.
  EXPECT_FALSE(flac_header_duration_secs(dir / "link.flac"));
  EXPECT_FALSE(flac_header_duration_secs(dir / "missing.flac"));
}

// A length the headers give is not asked of ffprobe: a plain WAV and the
// real encoder's copy need no probe at all; a WAV the header read leaves
// open is probed, and so is a copy without a STREAMINFO.
TEST(CompressFinishedAudio, ProbesOnlyWhatTheHeadersLeaveOpen) {
  struct Case {
    const char* what;
    std::vector<std::string> format;
    // The scripted encoder's output has no STREAMINFO, so the copy's length can come only from
    // ffprobe.
    bool real_encoder;  // else a stand-in that writes 1000 zero bytes
    const char* runs;
  } cases[] = {
      {"plain PCM, the real encoder: nothing probed", {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"}, true,
       "ffmpeg\n"},
      // ffmpeg writes 32-bit samples as WAVE_FORMAT_EXTENSIBLE.
      {"WAVE_FORMAT_EXTENSIBLE, the real encoder: the WAV probed", {"-ac", "2", "-ar", "48000", "-c:a", "pcm_f32le"},
       true, "ffmpeg\nffprobe\n"},
      {"plain PCM, a copy without STREAMINFO: the copy probed", {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"},
       false, "ffmpeg\nffprobe\n"},
      {"WAVE_FORMAT_EXTENSIBLE, a copy without STREAMINFO: both probed",
       {"-ac", "2", "-ar", "48000", "-c:a", "pcm_f32le"}, false, "ffmpeg\nffprobe\nffprobe\n"},
  };
  for (const auto& c : cases) {
    DataFolder d;
    DataFolder::make_wav(d.wav(), 20, c.format);
    // Both variables are read only by the scripted tools and are harmless when the real ones run.
    ScopedEnv bytes("FAKE_FFMPEG_BYTES", "1000");
    ScopedEnv seconds("FAKE_FLAC_SECONDS", "20.0");
    // The real tools behind stand-ins that note their runs, or the fakes.
    const AudioTools tools =
        c.real_encoder
            ? AudioTools{d.tool("ffmpeg", "exec ffmpeg \"$@\"").string(), d.tool("ffprobe", "exec ffprobe \"$@\"").string()}
            : AudioTools{d.fake_ffmpeg().string(), d.fake_ffprobe().string()};
    auto job = jobs::Job::reserve(d.wav());
    auto r = compress_audio_file_with_job(d.wav().string(), job, tools);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_TRUE(r->has_value()) << c.what;
    EXPECT_EQ(d.tool_runs(), c.runs) << c.what;
  }
}

// A copy is refused if it is the WAV's size, empty, or more than 1.0 s away from the WAV's 20 s,
// or if its duration is unknown. The accepted case is last because acceptance deletes the WAV the
// other cases need.
TEST(CompressFinishedAudio, AnImplausibleCopyIsDiscarded) {
  DataFolder d;
  d.recording();
  const auto wav_size = size_of(d.wav());
  const AudioTools fakes{d.fake_ffmpeg().string(), d.fake_ffprobe().string()};
  struct Case {
    const char* name;
    std::uint64_t bytes;
    const char* flac_seconds;
    bool accepted;
  } cases[] = {
      {"same size", wav_size, "20.0", false},
      {"empty", 0, "20.0", false},
      {"1.2 s shorter", 1000, "18.8", false},
      {"1.2 s longer", 1000, "21.2", false},
      {"duration unknown", 1000, "N/A", false},
      {"exactly 1.0 s off", 1000, "21.0", true},
  };
  for (const auto& c : cases) {
    ScopedEnv bytes("FAKE_FFMPEG_BYTES", std::to_string(c.bytes));
    ScopedEnv seconds("FAKE_FLAC_SECONDS", c.flac_seconds);
    auto job = jobs::Job::reserve(d.wav());
    auto r = compress_audio_file_with_job(d.wav().string(), job, fakes);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->has_value(), c.accepted) << c.name;
    // Refused or accepted, no numbered temporary stays behind.
    EXPECT_TRUE(d.leftovers().empty()) << c.name;
    EXPECT_EQ(fs::exists(d.wav()), !c.accepted) << c.name;
    EXPECT_EQ(fs::exists(d.flac()), c.accepted) << c.name;
  }
}

TEST(CompressFinishedAudio, AFailingProbeNeverReplacesTheWav) {
  DataFolder d;
  d.recording();
  ScopedEnv bytes("FAKE_FFMPEG_BYTES", "1000");
  // An ffprobe that always fails leaves the 1000-byte copy unjudged. It is dropped and the WAV
  // stays.
  const AudioTools fakes{d.fake_ffmpeg().string(), d.tool("ffprobe", "exit 1").string()};
  auto job = jobs::Job::reserve(d.wav());
  auto r = compress_audio_file_with_job(d.wav().string(), job, fakes);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(fs::exists(d.wav()));
  EXPECT_TRUE(d.leftovers().empty());
}

TEST(CompressFinishedAudio, ADeletionDuringASlowCompressionWins) {
  DataFolder d;
  d.recording();
  const fs::path started = d.tmp / "started";
  // This ffmpeg writes 100 bytes, touches `started`, then sleeps 30 s. The deletion must cut that
  // sleep short to finish within the 10 s checked below.
  const AudioTools slow{d.tool("ffmpeg", "for a; do last=$a; done\nhead -c 100 /dev/zero > \"${last#file:}\"\ntouch " +
                                             started.string() + "\nexec sleep 30")
                            .string(),
                        d.fake_ffprobe().string()};
  // Starts as an ok, empty result so that `result` holds a value before the worker assigns the
  // real one.
  base::Result<std::optional<std::string>> result = std::optional<std::string>{};
  std::thread worker([&] {
    auto job = jobs::Job::reserve(d.wav());
    result = compress_audio_file_with_job(d.wav().string(), job, slow);
  });
  ASSERT_TRUE(base::testing::eventually([&] { return fs::exists(started); }));
  EXPECT_EQ(d.leftovers().size(), 1u);  // the copy being written
  const auto t0 = std::chrono::steady_clock::now();
  // Deleting the meeting with the derived-audio cleaners cancels the running job. The compression
  // then ends with jobs::cancelled_message and leaves neither its copy nor a FLAC.
  auto deleted = store::delete_meeting_files({d.wav().string()}, {}, derived_audio_cleaners());
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), jobs::cancelled_message);
  EXPECT_FALSE(fs::exists(d.wav()));
  EXPECT_FALSE(fs::exists(d.flac()));
  EXPECT_TRUE(d.leftovers().empty());
}

TEST(DeleteCompressionTemporaries, OnlyTheNumberedLeftoversOfTheGivenRecordings) {
  DataFolder d;
  const std::string stem = "meeting_20260101_100000";
  // Only converted_<stem>.<digits>-<digits>.tmp.flac of the named recording is removed. Lacking
  // numbers, missing digits after the dash, or another stem keeps a file.
  const std::vector<std::string> names = {
      "converted_" + stem + ".12-345.tmp.flac",   // removed
      "converted_" + stem + ".0-1.tmp.flac",      // removed
      "converted_" + stem + ".tmp.flac",          // no numbers
      "converted_" + stem + ".12-.tmp.flac",      // nothing after the dash
      "converted_meeting_other.1-2.tmp.flac",     // another recording
  };
  for (const auto& n : names) base::testing::write(d.output() / n, "x");
  TempDir elsewhere;
  // A path outside the output folder, or one that is not a recording, removes nothing even when a
  // matching leftover exists.
  EXPECT_EQ(*delete_compression_temporaries_for({(elsewhere / (stem + ".flac")).string()}), 0u);
  EXPECT_EQ(*delete_compression_temporaries_for({(d.output() / "notes.txt").string()}), 0u);
  // The FLAC path's stem matches the WAV's leftovers, so naming the FLAC sweeps them.
  auto removed = delete_compression_temporaries_for({d.flac().string()});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 2u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fs::exists(d.output() / names[i]), i >= 2) << names[i];
}

// ---- preview clips ------------------------------------------------------------------

TEST(PreviewClip, CutOnceThenReusedWithoutFfmpeg) {
  DataFolder d;
  d.recording();
  // 12.345 s and 15 s name the clip in hundredths as 1235 and 1500. The clip lasts 15 − 12.345 =
  // 2.655 s.
  auto clip = preview_clip(d.wav().string(), 12.345, 15.0);
  ASSERT_TRUE(clip.ok()) << clip.error();
  const fs::path path = *clip;
  EXPECT_EQ(path.parent_path(), preview_dir());
  EXPECT_EQ(path.filename().string(), preview_clip_prefix(d.wav().string()) + "1235_1500.wav");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_NEAR(probed_seconds(path), 2.655, 0.01);
  const std::string header = base::testing::read(path).substr(0, 44);
  EXPECT_EQ(header.substr(22, 2), std::string("\x01\x00", 2));         // mono
  EXPECT_EQ(header.substr(24, 4), std::string("\x80\x3e\x00\x00", 4)); // 16000 Hz

  // The second request finds it: the stand-in ffmpeg would note a run.
  const AudioTools fakes{d.fake_ffmpeg().string(), d.fake_ffprobe().string()};
  auto job = jobs::Job::reserve(d.wav());
  auto again = make_preview_clip_with_job(d.wav().string(), job, 12.345, 15.0, fakes);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *clip);
  // The runs file is still empty, so no scripted ffmpeg ran for the second request.
  EXPECT_EQ(d.tool_runs(), "");
  // Nothing but the clip in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(preview_dir()), fs::directory_iterator()), 1);
}

TEST(PreviewClip, RangesAndSources) {
  DataFolder d;
  d.recording();
  ScopedEnv bytes("FAKE_FFMPEG_BYTES", "1000");
  const AudioTools fakes{d.fake_ffmpeg().string(), d.fake_ffprobe().string()};
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Range {
    double start, end;
    bool ok;
  } ranges[] = {
      {10, 40.0, true}, {-0.0, 1, true}, {10, 40.01, false}, {5, 5, false}, {6, 5, false},
      {-1, 2, false},   {nan, 1, false}, {0, inf, false},    {0, nan, false},
  };
  for (const auto& r : ranges) {
    auto job = jobs::Job::reserve(d.wav());
    auto clip = make_preview_clip_with_job(d.wav().string(), job, r.start, r.end, fakes);
    EXPECT_EQ(clip.ok(), r.ok) << r.start << " " << r.end;
    if (!r.ok) {
      EXPECT_EQ(clip.error(), "試聴の区間が正しくありません") << r.start << " " << r.end;
    }
  }
  // The -0.0 to 1 range produced the clip named 0_100.
  EXPECT_TRUE(fs::exists(preview_dir() / (preview_clip_prefix(d.wav().string()) + "0_100.wav")));

  // Only an existing regular file named by an absolute path is read.
  const fs::path fifo = d.tmp / "pipe.wav";
  // A FIFO is not a regular file and is refused without being opened for reading.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sources[] = {
      "/dev/zero", fifo.string(), d.output().string(), "http://127.0.0.1:9/x.wav", std::string("output/") + kWavName,
      (d.output() / "missing.wav").string(),
  };
  for (const auto& source : sources) {
    auto job = jobs::Job::reserve(source);
    auto clip = make_preview_clip_with_job(source, job, 1, 2, fakes);
    ASSERT_FALSE(clip.ok()) << source;
    EXPECT_EQ(clip.error(), "録音のファイルが見つかりません") << source;
  }
  // Only the two accepted ranges ran ffmpeg. None of the refused sources started a tool.
  EXPECT_EQ(d.tool_runs(), "ffmpeg\nffmpeg\n");  // the two good ranges only
}

TEST(PreviewClip, AClipOfOnlyAHeaderIsCutAgain) {
  DataFolder d;
  d.recording();
  const fs::path clip = preview_dir() / (preview_clip_prefix(d.wav().string()) + "100_200.wav");
  fs::create_directories(clip.parent_path());
  // A cached clip of only 44 bytes holds no samples, so it is cut again. The 1000 bytes written by
  // the scripted ffmpeg replace it.
  base::testing::write(clip, std::string(44, 'h'));
  ScopedEnv bytes("FAKE_FFMPEG_BYTES", "1000");
  const AudioTools fakes{d.fake_ffmpeg().string(), d.fake_ffprobe().string()};
  auto job = jobs::Job::reserve(d.wav());
  auto made = make_preview_clip_with_job(d.wav().string(), job, 1, 2, fakes);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(fs::path(*made), clip);
  EXPECT_EQ(size_of(clip), 1000u);
  EXPECT_EQ(d.tool_runs(), "ffmpeg\n");
}

TEST(PreviewClip, AFailedCutLeavesNothing) {
  DataFolder d;
  d.recording();
  // This ffmpeg writes partial output and exits 1. Nothing it wrote may remain, and fs::is_empty
  // would throw if the folder itself were gone.
  const AudioTools failing{d.tool("ffmpeg", "for a; do last=$a; done\necho partial > \"$last\"\nexit 1").string(),
                           d.fake_ffprobe().string()};
  auto job = jobs::Job::reserve(d.wav());
  auto made = make_preview_clip_with_job(d.wav().string(), job, 1, 2, failing);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "音声の切り出しに失敗しました");
  EXPECT_TRUE(fs::is_empty(preview_dir()));
}

TEST(PreviewClip, EveryNewClipSweepsClipsOlderThanADay) {
  DataFolder d;
  d.recording();
  const auto now = std::chrono::system_clock::now();
  // The clock is faked so that file ages are measured from a fixed `now`.
  base::FakeClock clock(now);
  base::ScopedClock scoped(clock);
  fs::create_directories(preview_dir());
  const auto plant = [&](const std::string& name, std::chrono::seconds age) {
    const fs::path p = preview_dir() / name;
    base::testing::write(p, std::string(100, 'x'));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
    // Sets both access and modification times to `now` minus `age`.
    const timespec stamp[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), stamp, 0);
  };
  plant("clip_old_1_2.wav", 86401s);
  // A clip exactly 86400 s old is kept and one 86401 s old is swept, so only clips older than a
  // full day go.
  plant("clip_day_1_2.wav", 86400s);
  ScopedEnv bytes("FAKE_FFMPEG_BYTES", "1000");
  const AudioTools fakes{d.fake_ffmpeg().string(), d.fake_ffprobe().string()};
  auto job = jobs::Job::reserve(d.wav());
  ASSERT_TRUE(make_preview_clip_with_job(d.wav().string(), job, 1, 2, fakes).ok());
  EXPECT_FALSE(fs::exists(preview_dir() / "clip_old_1_2.wav"));
  EXPECT_TRUE(fs::exists(preview_dir() / "clip_day_1_2.wav"));
}

TEST(DeletePreviewClips, TheClipsOfARecordingAndItsTwin) {
  DataFolder d;
  // The count is 0 when the clip folder does not exist yet and when no paths are given.
  EXPECT_EQ(*delete_preview_clips_for_checked({d.wav().string()}), 0u);  // no folder yet
  fs::create_directories(preview_dir());
  EXPECT_EQ(*delete_preview_clips_for_checked({}), 0u);
  const std::vector<std::string> ours = {preview_clip_prefix(d.wav().string()) + "1_2.wav",
                                         preview_clip_prefix(d.flac().string()) + "3_4.wav"};
  const std::string theirs = preview_clip_prefix("/x/meeting_other.wav") + "1_2.wav";
  for (const auto& n : ours) base::testing::write(preview_dir() / n, "x");
  base::testing::write(preview_dir() / theirs, "x");
  // Naming the FLAC removes the clips hashed from both the FLAC path and its WAV twin.
  auto removed = delete_preview_clips_for_checked({d.flac().string()});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 2u);
  EXPECT_TRUE(fs::exists(preview_dir() / theirs));
}

TEST(MeetingDeletion, RemovesTheClipsAndTheUnfinishedCompressions) {
  DataFolder d;
  d.recording(1);
  fs::create_directories(preview_dir());
  const auto clip = preview_dir() / (preview_clip_prefix(d.wav().string()) + "1_2.wav");
  base::testing::write(clip, "x");
  const auto leftover = d.output() / "converted_meeting_20260101_100000.7-4242.tmp.flac";
  base::testing::write(leftover, "x");
  auto removed = store::delete_meeting_files({d.wav().string()}, {}, derived_audio_cleaners());
  ASSERT_TRUE(removed.ok()) << removed.error();
  // The count covers derived files and the recording alike.
  EXPECT_EQ(*removed, 3u);  // the clip, the leftover and the recording
  EXPECT_FALSE(fs::exists(clip));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(d.wav()));
}

// ---- the output folder's rule -------------------------------------------------------

// With the data folder's `output` linked where it must never be used, a
// recording named through it is neither compressed nor cut, and no leftover
// there is removed: the answer is why, no tool runs, and what the link leads
// to is as it was.
TEST(OutputFolderRule, ARecordingThroughAnUnusableLinkIsNeitherCompressedNorCut) {
  base::testing::HomeWithData place;
  TempDir tools;
  ScopedEnv runs_env{"FAKE_TOOL_RUNS", (tools / "runs.txt").string()};
  // Each wrapper logs its name before exec'ing the tool from /usr/bin, so any run at all leaves a
  // trace.
  const auto noting = [&](const std::string& name) {
    const fs::path path = tools / name;
    base::testing::write(path,
                         "#!/bin/sh\necho " + name + " >> \"$FAKE_TOOL_RUNS\"\nexec /usr/bin/" + name + " \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  const AudioTools tools_noted{noting("ffmpeg"), noting("ffprobe")};
  // A WAV and a numbered leftover of the same names are placed in both folders. A compression or
  // sweep that went through the link would find them there.
  for (const fs::path& beside : {place.home(), place.home() / ".quellon"}) {
    DataFolder::make_wav(beside / kWavName, 2);
    base::testing::write(beside / "converted_meeting_20260101_100000.1-4242.tmp.flac", "left");
  }
  const fs::path wav = place.output() / kWavName;
  // Each row points `output` somewhere unusable. Both compression and cutting must fail with
  // exactly that row's reason, and the sweep must remove nothing.
  for (const auto& row : place.unusable()) {
    SCOPED_TRACE(row.what);
    place.link_output(row.target);
    const std::string& reason = row.reason;
    // A snapshot of everything outside the data folder, compared after the calls to show nothing
    // there changed.
    const std::string before = place.outside();
    auto compressing = jobs::Job::reserve(wav);
    auto compressed = compress_audio_file_with_job(wav.string(), compressing, tools_noted);
    ASSERT_FALSE(compressed.ok());
    EXPECT_EQ(compressed.error(), reason);
    auto cutting = jobs::Job::reserve(wav);
    auto clip = make_preview_clip_with_job(wav.string(), cutting, 0, 1, tools_noted);
    ASSERT_FALSE(clip.ok());
    EXPECT_EQ(clip.error(), reason);
    auto swept = delete_compression_temporaries_for({wav.string()});
    ASSERT_TRUE(swept.ok()) << swept.error();
    EXPECT_EQ(*swept, 0u);
    EXPECT_SAME_TEXT(place.outside(), before);
  }
  EXPECT_FALSE(fs::exists(tools / "runs.txt")) << base::testing::read(tools / "runs.txt");
}

// A compression works below the folder it opened: the output folder moved to
// another disk and linked back, then pointed at the home folder while ffmpeg
// runs, still gets its FLAC where the recording lies, and the home folder's
// recording of the same name is left as it was.
TEST(OutputFolderRule, ACompressionKeepsToTheFolderItOpened) {
  base::testing::HomeWithData place;
  TempDir disk;
  TempDir tools;
  DataFolder::make_wav(disk / kWavName, 3);
  DataFolder::make_wav(place.home() / kWavName, 2);
  fs::remove_all(place.output());
  // The output folder becomes a link to another folder, which holds a 3 s recording. The home
  // folder's recording is 2 s, so the two can be told apart.
  fs::create_directory_symlink(disk.path(), place.output());
  const fs::path wav = place.output() / kWavName;

  // A recording there is cut through the link.
  auto clip = preview_clip(wav.string(), 0, 1);
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_NEAR(probed_seconds(*clip), 1.0, 0.01);

  const fs::path relinking = tools / "ffmpeg";
  // This ffmpeg repoints the output link at the home folder, then runs the real encoder. The link
  // therefore changes while the compression runs.
  base::testing::write(relinking, "#!/bin/sh\nln -sfn '" + place.home().string() + "' '" + place.output().string() +
                                      "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(relinking, fs::perms::owner_all);
  const std::string before = place.outside();
  auto job = jobs::Job::reserve(wav);
  auto done = compress_audio_file_with_job(wav.string(), job, {relinking.string(), "ffprobe"});
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(done->has_value());
  // The reported path still goes through the output name, though the link now leads home. The 3 s
  // FLAC on the other folder shows the work stayed below the folder first opened.
  EXPECT_EQ(**done, (place.output() / "meeting_20260101_100000.flac").string());
  EXPECT_EQ(fs::read_symlink(place.output()), place.home());
  EXPECT_NEAR(probed_seconds(disk / "meeting_20260101_100000.flac"), 3.0, 0.05);
  EXPECT_FALSE(fs::exists(disk / kWavName));
  EXPECT_SAME_TEXT(place.outside(), before);
}

}  // namespace
}  // namespace recording

#pragma once
// Rebuilding a recording's WAV from the capture helper's spool files (raw
// little-endian float samples, 16 kHz mono, one file for the system audio and
// one for the microphone). Used when the helper could not save the WAV
// itself, inside the stop and on the user's request.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/confine.hpp"
#include "base/result.hpp"

namespace recording {

namespace fs = std::filesystem;

inline constexpr std::uint64_t max_wav_samples = 2147483625;  // 44 + 2n fits 32 bits

// A sequential reader of one spool, or of silence when there is none.
class SpoolReader {
 public:
  // A reader of `path` (silence for nullopt); the error is
  // "<path>: <system error>". With `dir` (a folder's descriptor) the spool
  // is the entry of `path`'s file name in that folder.
  static base::Result<SpoolReader> open(const std::optional<fs::path>& path, int dir = AT_FDCWD);
  std::uint64_t samples() const { return samples_; }
  // Fills `buffer` (zeros past the end of the file); the error is the system
  // error's text.
  base::Status<> read(std::vector<float>& buffer);

 private:
  std::uint64_t samples_ = 0;
  std::shared_ptr<std::FILE> file_;
};

// The spool files of `wav` that exist and hold at least one sample, the
// system spool first.
std::vector<fs::path> recording_spool_paths(const fs::path& wav);
// The same for `wav` named directly in `folder`, looked at below the folder.
std::vector<fs::path> recording_spool_paths(const base::OpenedRoot& folder, const fs::path& wav);

// A bare file name that is a recording's spool.
bool is_recording_spool(const std::string& name);

// The command: whether `audioPath` still has spool files. A path through
// the output folder is asked below that folder by its rule (false when it
// cannot be used).
bool recording_spool_exists(const std::string& audioPath);

// Whether a capture helper still writes this recording.
bool sck_writer_alive(const fs::path& wav);

// Rebuilds the WAV of `wav`'s stem in the output folder from its spools and
// deletes them; `check_writer` refuses while a helper may still append. The
// output folder is opened once for it (base::open_output_root); when it
// cannot be used the answer is why.
base::Result<std::string> recover_recording_from_spool_with(const fs::path& wav, bool check_writer);
// The same in `folder`, the output folder already opened for this use, in
// which `wav` is named directly; every read, write and removal is made
// below the folder's descriptor.
base::Result<std::string> recover_recording_beneath(const base::OpenedRoot& folder, const fs::path& wav,
                                                    bool check_writer);

// The command (blocking; run it on the pool for blocking work).
base::Result<std::string> recover_recording(const std::string& audioPath);

// Mixes the two spools into a 16-bit WAV at `target` (through a temporary and
// a rename); the number of samples written. With `dir` (a folder's
// descriptor) the spools, the temporary and the target are the entries of
// their file names in that folder.
base::Result<std::uint64_t> write_mixed_wav_from_spool(const std::optional<fs::path>& system,
                                                       const std::optional<fs::path>& microphone,
                                                       const fs::path& target, int dir = AT_FDCWD);

}  // namespace recording

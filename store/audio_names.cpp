/*
 * Derives the names of a recording's files and of a processing run's outputs. A .wav or .flac path
 * gains its twin by swapping the extension. A run stamp is whatever follows one of four fixed stem
 * prefixes. A converted copy is named from a SHA-256 of the opened file's resolved place, size and
 * modification time. The path form of converted_copy_name opens the file and hands the descriptor
 * to the other form, so both name a file the same way; private copies defer to
 * base::fs::PrivateCopy.
 */
#include "store/audio_names.hpp"

#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto_library.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace store {

std::vector<std::string> with_audio_siblings(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  // Each input adds at most one twin, so twice the input size is enough.
  out.reserve(paths.size() * 2);
  for (const auto& path : paths) {
    if (path.empty()) continue;
    out.push_back(path);
    // Matching ignores case, but only the last 5 characters are cut: "/o/Meeting_1.Flac" becomes
    // "/o/Meeting_1" plus a lowercase ".wav".
    if (base::text::ends_with_ascii_nocase(path, ".flac")) {
      out.push_back(path.substr(0, path.size() - 5) + ".wav");
    } else if (base::text::ends_with_ascii_nocase(path, ".wav")) {
      out.push_back(path.substr(0, path.size() - 4) + ".flac");
    }
  }
  return out;
}

std::optional<std::string> timestamp_from_generated_path(const std::filesystem::path& path) {
  const std::string stem = path.stem().native();
  // 11 is the length of the shortest prefix, so a shorter stem cannot match; stem() drops only the
  // last extension, so "transcript_a.b.txt" still yields "a.b".
  if (!base::utf8::is_valid(stem) || stem.size() < 11) return std::nullopt;
  static constexpr std::array<std::string_view, 4> prefixes = {"embeddings_", "transcript_", "suggestions_",
                                                               "speaker_samples_"};
  for (std::string_view prefix : prefixes) {
    // The stem must be strictly longer than the prefix, so a bare "transcript_" gives nothing; the
    // comparison is case-sensitive.
    if (stem.size() > prefix.size() && std::string_view(stem).substr(0, prefix.size()) == prefix) {
      return stem.substr(prefix.size());
    }
  }
  return std::nullopt;
}

std::optional<std::string> converted_copy_name(const std::filesystem::path& source) {
  if (source.empty()) return std::nullopt;
  auto file = base::fs::open_regular(source);
  if (!file) return std::nullopt;
  return converted_copy_name(file->get());
}

std::optional<std::string> converted_copy_name(int source_fd) {
  // Where the file lies and what it holds, read from what was opened.
  const auto resolved = base::fs::place_of(source_fd);
  struct stat st;
  if (!resolved || ::fstat(source_fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string identity = resolved->native();
  // NUL cannot occur in a path, so fields cannot run together. Nanoseconds are padded to 9 digits,
  // so size 5 and mtime 1700000000 s plus 42 ns append "\0" "5" "\0" "1700000000.000000042".
  identity += fmt::format("{}{}{}{}.{:09}", '\0', st.st_size, '\0', st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // Without the crypto library there is no name, so no converted copy: the
  // conversion fails like one of a file that cannot be read.
  auto library = base::crypto::crypto_library();
  if (!library) {
    base::log::warn("converted copy: " + library.error());
    return std::nullopt;
  }
  const auto& crypto = **library;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // At least 16 digest bytes are needed because exactly 16 are printed below.
  if (crypto.EVP_Digest(identity.data(), identity.size(), digest, &length, crypto.EVP_sha256(), nullptr) != 1 ||
      length < 16) {
    return std::nullopt;
  }
  std::string name = "converted_";
  // Two lowercase hex digits per byte give the 32 digits of the name.
  for (unsigned int i = 0; i < 16; ++i) name += fmt::format("{:02x}", digest[i]);
  return name + ".wav";
}

std::string upload_copy_name(std::int64_t nanos) { return fmt::format("upload_{}-{}.flac", nanos, ::getpid()); }

base::Result<base::fs::PrivateCopy> write_private_copy(int dir_fd, PrivateCopyKind kind, std::string_view text) {
  return base::fs::PrivateCopy::write_at(dir_fd, kind.prefix, kind.suffix, text);
}

std::optional<pid_t> private_copy_writer(std::string_view name) {
  // Kinds are tried in private_copy_kinds order; the first whose prefix and suffix parse the name
  // supplies the pid.
  for (const auto& kind : private_copy_kinds) {
    if (auto writer = base::fs::PrivateCopy::writer_of(name, kind.prefix, kind.suffix)) return writer;
  }
  return std::nullopt;
}

}  // namespace store

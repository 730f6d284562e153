/*
 * Runs the external save-profiles step and removes one speaker's voice samples from the profile
 * file. Both blocking entry points first take the profile-write lock and fail with a user message
 * when they cannot. Saving may copy the run's embeddings privately into the output folder, builds
 * the child's argument list, starts it with null standard streams, and polls it until it ends or
 * the scaled deadline passes. Forgetting reads the embeddings and takes one speaker's vector, then
 * drops each stored sample whose cosine similarity to it reaches dup_threshold. The file is
 * rewritten only when something was removed.
 */
#include "speakers/save_profiles.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/test_hooks.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "speakers/output_paths.hpp"
#include "speakers/profile_lock.hpp"
#include "speakers/profile_store.hpp"
#include "store/audio_names.hpp"
#include "store/child_env.hpp"
#include "store/tool_env.hpp"

namespace speakers {

namespace fs = std::filesystem;
using base::json::Sorted;

namespace {

constexpr const char* save_failed = "話者プロファイルの保存に失敗しました。";
constexpr const char* log_prefix = "[save_speaker_profiles] ";

// A path as an argument: text only when it is valid UTF-8.
std::string path_argument(const fs::path& path) {
  const std::string& text = path.native();
  // A path that is not valid UTF-8 becomes an empty string, so the argument then reads
  // "--profiles=" with nothing after it.
  return base::utf8::is_valid(text) ? text : std::string();
}

// Waits for the child by the process clock; a message when it had to be
// stopped.
std::optional<std::string> wait_limited(base::Child& child) {
  const base::Clock& clock = base::clock();
  // A test running the whole program may shrink the limit; the message keeps
  // the real figure.
  const auto deadline = clock.steady_now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 save_profiles_limit * base::test_hooks::speakers_time_scale());
  // Polls every save_profiles_poll (100 ms) on the process clock until the child exits or the
  // deadline passes.
  for (;;) {
    if (auto status = child.try_wait()) {
      // An empty string is a plain failure exit: the caller fails the save but logs nothing extra
      // for it.
      if (!status->success()) return std::string();
      return std::nullopt;
    }
    if (clock.steady_now() >= deadline) {
      child.kill(SIGKILL);
      // After the kill, wait reaps the child before the message is returned.
      child.wait();
      return fmt::format("{} 秒たっても終わらないので止めました", save_profiles_limit.count());
    }
    clock.sleep_for(save_profiles_poll);
  }
}

}  // namespace

base::Status<> save_speaker_profiles_blocking(const std::string& speaker_map_json, const std::string& embeddings_path) {
  auto lock = take_profile_write_lock();
  // Without the lock nothing is started; the holder's work is left alone and only the generic
  // failure is returned.
  if (!lock.owns_lock()) {
    base::log::warn(std::string(log_prefix) + "前の声の登録が終わらないため、今回の保存はしません");
    return base::err(save_failed);
  }
  const auto program = store::cli_binary_path();
  // In a bundled install a missing command-line program is reported as an incomplete install;
  // outside a bundle the script path below is used instead.
  if (base::paths::is_bundled_app() && !program) return base::err(store::incomplete_install_message());

  std::optional<base::OpenedRoot> output;
  std::optional<base::fs::PrivateCopy> embeddings;
  if (!embeddings_path.empty()) {
    // Only a run file of the output folder, read beneath the folder as it
    // was opened for this save; the child, which reads by name, gets a
    // private copy of what was read, made in that same folder, and starts
    // there with the copy's name, so a link swapped meanwhile cannot lead it
    // elsewhere.
    auto opened = open_output_for_use(save_failed);
    if (!opened) return base::err(opened.error());
    output.emplace(std::move(*opened));
    auto text = read_in_output(*output, embeddings_path);
    if (!text) {
      base::log::warn(std::string(log_prefix) + "embeddings path outside the output folder refused: " + text.error());
      return base::err(save_failed);
    }
    auto copy = store::write_private_copy(output->fd(), store::profile_embeddings_copy, *text);
    if (!copy) {
      base::log::warn(std::string(log_prefix) + "private copy of the embeddings: " + copy.error());
      return base::err(save_failed);
    }
    // The copy is held until this function returns, which is after the child has been waited for,
    // so it exists for the whole run that reads it by name.
    embeddings.emplace(std::move(*copy));
  }

  std::vector<std::string> argv;
  base::SpawnOptions options;
  if (program) {
    argv.push_back(program->string());
  } else {
    // Fallback when no program path is known: the interpreter runs the script, with the scripts
    // folder as the working folder.
    argv.push_back(store::python_path().string());
    argv.push_back((store::scripts_dir() / "quellon_cli.py").string());
    options.cwd = store::scripts_dir();
  }
  // User text rides in the option itself ("--name=value"), so a value that
  // starts with '-' can never become an option of its own. The profiles'
  // path is absolute, as the data folder is, so the child finds it from the
  // output folder it may start in.
  argv.insert(argv.end(), {"save-profiles", "--speaker-map=" + speaker_map_json,
                           "--profiles=" + path_argument(speaker_profiles_path())});
  if (embeddings)
    argv.push_back("--embeddings=" + path_argument(base::name_in_folder(output->fd(), embeddings->name(), options)));
  // None of the child's output is read; only its exit status and running time decide the result.
  options.in = base::Stdio::null;
  options.out = base::Stdio::null;
  options.err = base::Stdio::null;
  store::inject_env_from_settings(options);
  options.ends_with_program = true;

  auto child = base::spawn(argv, options);
  if (!child) {
    base::log::warn(std::string(log_prefix) + "起動できません: " + child.error());
    return base::err(save_failed);
  }
  // A nullopt means success. An empty string fails without a log line, and any other text is the
  // timeout message.
  if (auto failure = wait_limited(*child)) {
    if (!failure->empty()) base::log::warn(std::string(log_prefix) + *failure);
    return base::err(save_failed);
  }
  return base::ok_status();
}

double dup_threshold() {
  auto value = base::fs::env("QUELLON_PROFILE_DUP_THRESHOLD");
  if (!value) return default_dup_threshold;
  std::string_view text = base::text::trim_white_space(*value);
  // std::from_chars does not accept a leading '+', so it is removed first. Trailing text falls
  // back to the default, so " 0 " gives 0 while "0.5x", "abc" or "" give 0.98.
  if (text.starts_with('+')) text.remove_prefix(1);
  double parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return default_dup_threshold;
  return parsed;
}

base::Result<std::vector<std::string>> forget_in_file(const fs::path& path, const std::string& embeddings_json,
                                                      const std::string& speaker) {
  // Each early empty return leaves the file untouched: blank or non-object embeddings, an unknown
  // speaker, or a target that is not a usable non-empty vector.
  if (base::text::trim_white_space(embeddings_json).empty()) return std::vector<std::string>{};
  auto embeddings = base::json::parse(embeddings_json);
  if (!embeddings) return base::err("embeddings 読み込みエラー: " + embeddings.error());
  if (!embeddings->is_object()) return std::vector<std::string>{};
  auto target_it = embeddings->find(speaker);
  if (target_it == embeddings->end()) return std::vector<std::string>{};
  auto target = sample_vector(base::json::sorted(*target_it));
  if (!target || target->empty()) return std::vector<std::string>{};

  LoadedProfiles loaded = load_profiles_file(path);
  const double threshold = dup_threshold();
  double target_norm = 0;
  for (double x : *target) target_norm += x * x;
  const double target_root = std::sqrt(target_norm);

  std::vector<std::string> names;
  // The names are copied first because a profile may be erased from loaded.profiles inside the
  // loop, which would break iteration over that same map.
  for (const auto& [name, value] : loaded.profiles) names.push_back(name);
  std::vector<std::string> changed;
  for (const auto& name : names) {
    Sorted& profile = loaded.profiles[name];
    if (!profile.is_object()) continue;
    Sorted kept = Sorted::array();
    std::int64_t removed = 0;
    if (auto it = profile.find("samples"); it != profile.end() && it->is_array()) {
      for (const auto& sample : *it) {
        auto v = sample_vector(sample);
        // Samples that give no vector, such as [1, "x", 0, 0], are kept unchanged.
        if (!v || v->empty()) {
          kept.push_back(sample);
          continue;
        }
        double s = 0;
        // Cosine similarity; a sample of another length, or a zero vector, scores 0. For example,
        // [49, 9, 3, 3] against [1, 0, 0, 0] has dot 49 and length 50, giving 0.98, which meets
        // the default and is removed. [48, 14, 0, 0] scores 0.96 and stays.
        if (v->size() == target->size()) {
          double dot = 0, norm = 0;
          for (std::size_t i = 0; i < v->size(); ++i) {
            dot += (*v)[i] * (*target)[i];
            norm += (*v)[i] * (*v)[i];
          }
          const double denominator = std::sqrt(norm) * target_root;
          s = denominator > 0 ? dot / denominator : 0;
        }
        // With a threshold of 0 or below, samples of another length (score 0) are removed as well.
        if (s >= threshold) {
          ++removed;
        } else {
          kept.push_back(sample);
        }
      }
    }
    const bool has_samples = !kept.empty();
    profile["samples"] = std::move(kept);
    if (removed == 0) continue;
    std::int64_t old = removed;
    if (auto it = profile.find("count"); it != profile.end()) {
      // The stored count is used only when it is an integer that fits int64; otherwise old equals
      // removed and the count ends at 0.
      if (it->is_number_integer() && (!it->is_number_unsigned() || it->get<std::uint64_t>() <= INT64_MAX))
        old = it->get<std::int64_t>();
    }
    // Floored at 0: a count of 9 with one removal becomes 8, and a count of 1 with two removals
    // becomes 0.
    profile["count"] = old > removed ? old - removed : 0;
    changed.push_back(name);
    // A profile left without samples survives only if it has a voiceprint key; a dropped profile
    // is still reported in changed.
    if (!has_samples && !profile.contains("pyannote_voiceprint")) loaded.profiles.erase(name);
  }
  if (changed.empty()) return changed;
  auto written = write_profiles_file(path, loaded.profiles, loaded.state);
  if (!written) return base::err(written.error());
  return changed;
}

base::Result<std::vector<std::string>> forget_speaker_voice_blocking(const std::string& embeddings_path,
                                                                     const std::string& speaker_id) {
  auto lock = take_profile_write_lock();
  if (!lock.owns_lock())
    return base::err(
        "声の登録から外せませんでした (前の登録の処理が終わっていません)。しばらくしてから、名前を付け直して"
        "「名前を付けない」を選び直してください。");
  auto text = read_in_output(embeddings_path);
  // Embeddings that cannot be read through the output folder, including a path outside it, give an
  // empty list rather than an error.
  if (!text) return std::vector<std::string>{};
  auto names = forget_in_file(speaker_profiles_path(), *text, speaker_id);
  if (!names) {
    // The detailed error goes to the log; the caller receives only the generic message.
    base::log::warn("[forget_speaker_voice] " + names.error());
    return base::err("声の登録を直せませんでした。");
  }
  return names;
}

}  // namespace speakers

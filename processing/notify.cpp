#include "processing/notify.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "processing/pipeline_child.hpp"

namespace processing {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> notify_counter{0};

// `_tmp_notify_<pid>_<n>.txt`, created for this call alone and private (it
// holds the meeting's minutes); two notifications never share one.
base::Result<fs::path> write_private_temp(const fs::path& folder, const std::string& text) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path path = folder / fmt::format("_tmp_notify_{}_{}.txt", ::getpid(), ++notify_counter);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::fs::private_file_mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::err(base::fs::errno_text(errno));
    }
    ::close(fd);
    if (auto written = base::fs::write_file(path, text); !written) {
      std::error_code ignored;
      fs::remove(path, ignored);
      return base::err(written.error());
    }
    return path;
  }
  return base::err("no free temporary name");
}

struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

}  // namespace

base::Status<> send_notification(const std::string& summary, const std::string& /*audio_path*/,
                                 const std::optional<std::string>& meeting_title) {
  auto temp = write_private_temp(base::paths::output_dir(), summary);
  if (!temp) {
    base::log::warn(fmt::format("[notify] temporary file: {}", temp.error()));
    return base::err("一時ファイルの作成に失敗しました。");
  }
  // Gone on every way out, a failed start included: a name of its own would
  // otherwise never be replaced.
  RemoveOnExit remove{*temp};

  std::vector<std::string> cli_args = {"notify", temp->string()};
  std::vector<std::string> script_args = {temp->string()};
  if (meeting_title && !meeting_title->empty()) {
    cli_args.push_back("--title=" + *meeting_title);
    script_args.push_back("--title=" + *meeting_title);
  }
  auto ran = run_pipeline_child(pipeline_command(cli_args, "notify_slack.py", script_args), notify_time_limit);
  if (!ran) {
    base::log::warn(fmt::format("[notify] the processing program could not start: {}", ran.error()));
    return base::err("通知の送信に失敗しました。");
  }
  if (!ran->status.success()) {
    if (ran->timed_out) base::log::warn("[notify] the Slack step ran out of time and was stopped");
    return base::err("Slack通知の送信に失敗しました。");
  }
  return base::ok_status();
}

}  // namespace processing

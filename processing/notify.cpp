#include "processing/notify.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "processing/pipeline_child.hpp"
#include "store/audio_names.hpp"

namespace processing {

namespace fs = std::filesystem;

base::Status<> send_notification(const std::string& summary, const std::string& /*audio_path*/,
                                 const std::optional<std::string>& meeting_title) {
  constexpr const char* temporary_failed = "一時ファイルの作成に失敗しました。";
  // `_tmp_notify_<pid>_<n>.txt` in the output folder as it was opened for
  // this call, private (it holds the meeting's minutes), for this call alone,
  // and gone on every way out, a failed start included. The program starts
  // in that folder and is handed the copy's name there.
  auto output = base::open_output_root();
  if (!output) {
    base::log::warn(fmt::format("[notify] the output folder: {}", output.error().text()));
    return base::err(output.error().reason_or(temporary_failed));
  }
  auto temp = store::write_private_copy(output->fd(), store::notice_summary_copy, summary);
  if (!temp) {
    base::log::warn(fmt::format("[notify] temporary file: {}", temp.error()));
    return base::err(temporary_failed);
  }

  PipelineCommand command = pipeline_command("notify_slack.py");
  const std::string copy = command.in_folder(*output, temp->name());
  std::vector<std::string> cli_args = {"notify", copy};
  std::vector<std::string> script_args = {copy};
  if (meeting_title && !meeting_title->empty()) {
    cli_args.push_back("--title=" + *meeting_title);
    script_args.push_back("--title=" + *meeting_title);
  }
  command.add(cli_args, script_args);
  auto ran = run_pipeline_child(std::move(command), notify_time_limit);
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

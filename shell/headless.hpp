#pragma once
// The headless back end: windows exist only as records (label, geometry,
// visibility), dialogs are answered from a queue that tests fill, and
// notifications and opener calls are recorded instead of shown. Used by the
// tests and on machines without a display.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace shell {

struct OpenerCall {
  std::string kind;  // "open_url" or "reveal_item"
  std::string target;
};

struct DialogRecord {
  std::string kind;  // "message", "open" or "save"
  std::string title;
  std::string message;
  Json answer;
};

class HeadlessShell : public Shell {
 public:
  base::Status<> create_window(const WindowOptions& options) override;
  std::vector<WindowInfo> windows() const override;
  std::optional<WindowInfo> window(const std::string& label) const override;
  base::Status<> show_window(const std::string& label) override;
  base::Status<> hide_window(const std::string& label) override;
  base::Status<> focus_window(const std::string& label) override;
  base::Status<> set_geometry(const std::string& label, const Geometry& geometry) override;
  base::Status<> request_close(const std::string& label) override;
  base::Status<> destroy_window(const std::string& label) override;

  // Each dialog takes the next queued answer: for a message dialog a bool
  // (true = OK/Yes), for an open dialog an array of paths (or a single path),
  // for a save dialog a path; null cancels. An empty queue cancels.
  base::Result<bool> message_dialog(const MessageDialog& dialog) override;
  base::Result<std::optional<std::vector<std::string>>> open_dialog(const FileDialog& dialog) override;
  base::Result<std::optional<std::string>> save_dialog(const FileDialog& dialog) override;
  base::Status<> notify(const Notification& notification) override;
  base::Status<> open_url(const std::string& url) override;
  base::Status<> reveal_item(const std::string& path) override;

  void queue_dialog_answer(Json answer);
  std::vector<DialogRecord> dialogs() const;
  std::vector<Notification> notifications() const;
  std::vector<OpenerCall> opener_calls() const;

 private:
  Json next_answer();
  WindowInfo* find(const std::string& label);

  mutable std::mutex mutex_;
  std::vector<WindowInfo> windows_;
  std::deque<Json> answers_;
  std::vector<DialogRecord> dialogs_;
  std::vector<Notification> notifications_;
  std::vector<OpenerCall> opener_calls_;
};

}  // namespace shell

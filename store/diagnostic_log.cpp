#include "store/diagnostic_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "store/private_log.hpp"
#include "store/secrets.hpp"

namespace store {

namespace {

spdlog::level::level_enum level_of(base::log::Level level) {
  switch (level) {
    case base::log::Level::error: return spdlog::level::err;
    case base::log::Level::warn: return spdlog::level::warn;
    case base::log::Level::info: return spdlog::level::info;
    case base::log::Level::debug: return spdlog::level::debug;
    case base::log::Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

std::string numbered_name(const std::string& name, std::size_t index) {
  if (index == 0) return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + "." + std::to_string(index);
  return name.substr(0, dot) + "." + std::to_string(index) + name.substr(dot);
}

// The file sink: spdlog's own opens names with fopen, which follows links,
// so this one opens each file (the first, and each after a rotation) itself
// and writes to the descriptor. The current file is moved aside as
// `<stem>.1<ext>` once a record would take it past `rotate_above`.
class PrivateRotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  PrivateRotatingSink(base::fs::Fd folder, std::filesystem::path folder_path, const DiagnosticLog& log)
      : folder_(std::move(folder)), folder_path_(std::move(folder_path)), log_(log) {
    open_current();
  }
  bool is_open() const { return static_cast<bool>(file_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (!file_) open_current();
    if (!file_) return;
    if (size_ > 0 && size_ + formatted.size() > log_.rotate_above) rotate();
    if (!file_) return;
    const char* at = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0) {
      const ssize_t n = ::write(file_.get(), at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
      size_ += static_cast<std::size_t>(n);
    }
  }
  // Each record is written with its own write(2): nothing is held back.
  void flush_() override {}

 private:
  void open_current() {
    file_ = open_private_log_at(folder_.get(), folder_path_, log_.file_name, LogWrite::append);
    struct stat st{};
    size_ = file_ && ::fstat(file_.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }

  void rotate() {
    file_.reset();
    // Renames never follow a link, at either name.
    for (std::size_t i = log_.kept_files; i > 0; --i) {
      (void)::renameat(folder_.get(), numbered_name(log_.file_name, i - 1).c_str(), folder_.get(),
                       numbered_name(log_.file_name, i).c_str());
    }
    open_current();
  }

  base::fs::Fd folder_;
  std::filesystem::path folder_path_;
  DiagnosticLog log_;
  base::fs::Fd file_;
  std::size_t size_ = 0;
};

}  // namespace

base::Status<> install_diagnostic_log(const DiagnosticLog& log) {
  std::vector<spdlog::sink_ptr> sinks;
  std::string problem;
  const auto data = base::paths::data_dir();
  if (auto folder = open_private_folder(data, "logs"); !folder) {
    problem = folder.error();
  } else {
    auto file = std::make_shared<PrivateRotatingSink>(std::move(*folder), data / "logs", log);
    if (file->is_open()) {
      sinks.push_back(std::move(file));
    } else {
      problem = "could not open " + (data / "logs" / log.file_name).string();
    }
  }
  if (log.to_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (!sinks.empty()) {
    auto logger = std::make_shared<spdlog::logger>(log.file_name, sinks.begin(), sinks.end());
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] %v");
    logger->set_level(spdlog::level::info);
    // Each line is on disk before the next step: the log is read after
    // failures, a crash among them.
    logger->flush_on(spdlog::level::trace);
    base::log::set_receiver([logger](base::log::Level level, std::string_view text) {
      const auto to = level_of(level);
      if (!logger->should_log(to)) return;
      // Redaction reads the settings file; a record written while doing so
      // would come back here without end, so it is dropped instead.
      static thread_local bool inside = false;
      if (inside) return;
      inside = true;
      const std::string shown = redact_known_secrets(std::string(text));
      inside = false;
      logger->log(to, "{}", shown);
    });
  }
  if (!problem.empty()) return base::err("the diagnostic log could not be opened: " + problem);
  return base::ok_status();
}

}  // namespace store

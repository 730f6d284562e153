#include "processing/diagnostic_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "processing/child_log.hpp"

namespace processing {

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

// Every file the sink opens (the first, and each after a rotation) is made
// before the sink opens it, so it never exists with wider rights.
spdlog::file_event_handlers private_files() {
  spdlog::file_event_handlers handlers;
  handlers.before_open = [](const spdlog::filename_t& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  };
  // A file an older version left readable by others.
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) { (void)::fchmod(::fileno(file), 0600); };
  return handlers;
}

}  // namespace

base::Status<> install_diagnostic_log(const DiagnosticLog& log) {
  std::vector<spdlog::sink_ptr> sinks;
  std::string problem;
  const auto folder = base::paths::data_dir() / "logs";
  if (!base::fs::create_dirs(folder)) {
    problem = "could not make " + folder.string();
  } else {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (folder / log.file_name).string(), log.rotate_above, log.kept_files, false, private_files()));
    } catch (const spdlog::spdlog_ex& e) {
      problem = e.what();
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

}  // namespace processing

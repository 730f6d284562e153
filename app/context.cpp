/*
 * Builds the start-up context: the main window's options and the folder the built UI is served
 * from. The work runs on a dedicated thread with an 8 MiB stack. The thread's result, or any
 * std::exception it throws, comes back through a Job that the caller owns and joins before
 * reading.
 */
#include "app/context.hpp"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include <fmt/format.h>

namespace app {

std::filesystem::path default_ui_dir() { return std::filesystem::path(QUELLON_SOURCE_DIR) / "ui" / "dist"; }

base::Result<AppContext> build_context(const std::optional<std::filesystem::path>& ui_dir) {
  AppContext context;
  auto& w = context.main_window;
  w.label = "main";
  w.url = "index.html";
  w.title = context.product_name;
  w.width = 960;
  w.height = 680;
  w.min_width = 760;
  w.min_height = 500;

  std::error_code ec;
  // An explicit folder without index.html is an error. The default folder is used only when it has
  // one; otherwise ui_dir stays empty. With the error_code overload, a failed check reads as false
  // instead of throwing.
  if (ui_dir) {
    if (!std::filesystem::is_regular_file(*ui_dir / "index.html", ec))
      return base::err(fmt::format("the UI folder {} holds no index.html", ui_dir->string()));
    context.ui_dir = *ui_dir;
  } else if (std::filesystem::is_regular_file(default_ui_dir() / "index.html", ec)) {
    context.ui_dir = default_ui_dir();
  }
  return context;
}

namespace {

struct Job {
  // Points at the caller's argument, which stays valid because the caller joins the thread before
  // returning.
  const std::optional<std::filesystem::path>* ui_dir;
  std::optional<base::Result<AppContext>> result;
};

void* build_job(void* raw) {
  auto* job = static_cast<Job*>(raw);
  try {
    job->result.emplace(build_context(*job->ui_dir));
  } catch (const std::exception& e) {
    job->result.emplace(base::err(std::string(e.what())));
  }
  return nullptr;
}

}  // namespace

base::Result<AppContext> build_context_on_own_thread(const std::optional<std::filesystem::path>& ui_dir) {
  Job job{&ui_dir, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("fatal: unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.result->ok())
    return base::err("the generated application context panicked during creation: " + job.result->error());
  return std::move(*job.result);
}

}  // namespace app

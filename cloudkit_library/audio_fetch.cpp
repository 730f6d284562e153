#include <atomic>
#include <filesystem>
#include <memory>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "cloudkit_library/bridge.hpp"
#include "cloudkit_library/events.hpp"
#include "cloudkit_library/library.hpp"
#include "cloudkit_library/operations.hpp"

namespace cloudkit {

namespace {

constexpr double fetch_wait_seconds = 870;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error close gives.
  int close_checked() {
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Copies the regular file `from` into the new entry `to` of the folder open
// as `dir` and flushes it; an errno value on failure (EINVAL for a FIFO or a
// device, opened without waiting and not read).
int copy_into_new_file(const std::string& from, int dir, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return errno;
  if (!base::fs::expect_regular(in.get())) return EINVAL;
  Fd out(::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, base::fs::private_file_mode));
  if (out.get() < 0) return errno;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return errno;
  return out.close_checked();
}

// The folder a destination names, opened when the fetch is asked for: the
// copy goes there however long the fetch takes (it may arrive after the call
// has given up waiting), whatever a link on the way to it leads to by then.
struct Destination {
  std::string path;  // as the caller passed it
  std::shared_ptr<Fd> folder;
  std::string name;
};

base::Result<Destination> open_destination(const std::string& dest_path) {
  const std::filesystem::path path(dest_path);
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  auto folder = std::make_shared<Fd>(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder->get() < 0) {
    return base::err(fmt::format("The audio could not be copied to “{}”: {}", dest_path, base::fs::errno_text(errno)));
  }
  return Destination{dest_path, std::move(folder), path.filename().string()};
}

// The destination is replaced only by a complete copy: the bytes go to a
// temporary sibling that is then renamed over it. A failure leaves whatever
// was there before, and a folder at the destination is never removed.
base::Status<> replace_with_copy(const std::string& asset_file, const Destination& dest) {
  static std::atomic<unsigned long> sequence{0};
  const int dir = dest.folder->get();
  const std::string temp = fmt::format("{}.tmp.{}.{}", dest.name, ::getpid(), sequence.fetch_add(1));
  int error = copy_into_new_file(asset_file, dir, temp);
  if (error == 0 && ::renameat(dir, temp.c_str(), dir, dest.name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return base::err(fmt::format("The audio could not be copied to “{}”: {}", dest.path, base::fs::errno_text(error)));
  }
  return base::ok_status();
}

std::int32_t fetch_body(const std::string& recording_id, const Destination& dest) {
  auto record = fetch_record(recording_id, {"audioAsset"}, 60, 840);
  if (!record) {
    push_event(error_event("fetch_failed", {{"message", record.error().message}}));
    return 2;
  }
  const FieldValue* field = record->get("audioAsset");
  const Asset* asset = field == nullptr ? nullptr : std::get_if<Asset>(field);
  if (asset == nullptr || asset->file.empty()) {
    push_event(error_event("no_asset", {{"recording_id", recording_id}}));
    return 1;
  }
  if (auto copied = replace_with_copy(asset->file, dest); !copied) {
    push_event(error_event("fetch_failed", {{"message", copied.error()}}));
    return 2;
  }
  push_event({{"event", "fetch_complete"}, {"recording_id", recording_id}, {"path", dest.path}});
  return 0;
}

}  // namespace

std::int32_t fetch_audio(const std::string& recording_id, const std::string& dest_path) {
  auto dest = open_destination(dest_path);
  if (!dest) {
    push_event(error_event("fetch_failed", {{"message", dest.error()}}));
    return 2;
  }
  auto body = [recording_id, dest = std::move(*dest)] { return fetch_body(recording_id, dest); };
  if (auto code = run_blocking(body, fetch_wait_seconds)) return *code;
  push_event(error_event("fetch_timeout", {{"recording_id", recording_id}}));
  return 2;
}

}  // namespace cloudkit

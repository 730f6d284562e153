#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/redact.hpp"
#include "shell/asset_scheme.hpp"
#include "base/service_origins.hpp"
#include "shell/bridge.hpp"

namespace shell {

base::Result<std::string> random_secret() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::err("no random bytes: " + base::fs::errno_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is no secret (always 64 hex digits); the contents are.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

bool origin_allowed(const std::string* origin, std::uint16_t port) {
  if (!origin) return true;
  return *origin == fmt::format("http://127.0.0.1:{}", port) || *origin == fmt::format("http://localhost:{}", port);
}

std::string content_security_policy(std::uint16_t port, const std::vector<std::string>& connect_origins) {
  std::string extra;
  for (const auto& origin : connect_origins) extra += " " + origin;
  // Scripts only from the bundle folder, so nothing under /asset/ (or any
  // other path of this origin) can ever run as the page's script.
  return fmt::format(
      "default-src 'self'; script-src http://127.0.0.1:{0}/{2}/ http://localhost:{0}/{2}/; "
      "style-src 'self' 'unsafe-inline'; "
      "connect-src 'self' ws://127.0.0.1:{0}{1}; img-src 'self' data: blob:; media-src 'self' blob:; "
      "object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
      port, extra, ui_bundle_folder);
}

std::string content_security_policy(std::uint16_t port) {
  return content_security_policy(port, base::service_config::connect_origins());
}

Json redact_secrets(const Json& args) { return base::redact::json(args, "[redacted]"); }

base::Status<> write_bridge_info(const std::filesystem::path& file, std::uint16_t port, const std::string& secret,
                                 long pid) {
  Json info = Json::object();
  info["port"] = port;
  info["secret"] = secret;
  info["pid"] = pid;
  const std::string text = base::json::dump_compact(info);
  // The temporary is created 0600 from the start, under a name nobody could
  // have prepared (a random part), and only when nothing is there yet, never
  // through a link: the secret is never readable by others, not even for a
  // moment. No flush to disk: the file is only good for this launch, and the
  // rename alone keeps readers from seeing half of it.
  std::filesystem::path tmp;
  base::fs::Fd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    auto unique = random_secret();
    if (!unique) return base::err(unique.error());
    tmp = file;
    tmp += fmt::format(".tmp.{}.{}", ::getpid(), unique->substr(0, 16));
    fd = base::fs::Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return base::err(fmt::format("cannot write {}: {}", file.string(), base::fs::errno_text(errno)));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::unlink(tmp.c_str());
      return base::err(fmt::format("cannot write {}: {}", file.string(), base::fs::errno_text(e)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0 || std::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::err(fmt::format("cannot write {}: {}", file.string(), base::fs::errno_text(e)));
  }
  return base::ok_status();
}


}  // namespace shell

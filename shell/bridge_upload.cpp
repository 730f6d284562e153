#include "shell/bridge_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "shell/bridge.hpp"
#include "shell/import_extensions.hpp"

namespace shell {

namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

namespace {

// Waiting this long for the next piece of a body ends the upload; the whole
// of a large recording may take much longer than that.
constexpr auto piece_timeout = std::chrono::seconds(120);
constexpr std::string_view stored_prefix = "upload_";

// The extension of the stored copy: the chosen name's own when the import
// accepts it (in lower case), else none. Nothing else of the name is used.
std::string stored_extension(std::string_view client_name) {
  auto decoded = base::text::percent_decode(client_name);
  if (!decoded) return {};
  std::string_view name = *decoded;
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto allowed : import_extensions) {
    if (ext == allowed) return ext;
  }
  return {};
}

// The file being written: named "<final name>.partial" until it is whole,
// and removed unless it was kept.
struct Incoming {
  base::fs::Fd folder;
  base::fs::Fd data;  // handed to the body once it is read
  std::string partial;
  std::string final_name;
  bool kept = false;

  ~Incoming() {
    if (!kept && folder && !partial.empty()) ::unlinkat(folder.get(), partial.c_str(), 0);
  }
};

using Parser = http::request_parser<http::file_body>;

struct Upload {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  Parser parser;
  std::unique_ptr<Incoming> file;
  fs::path folder;
  std::function<void(UploadAnswer)> done;
  UploadLimits limits;
  // The minimum rate: bytes taken in since the window began, and whether the
  // window's check ended the upload.
  boost::asio::steady_timer rate_timer;
  std::uint64_t window_bytes = 0;
  bool too_slow = false;

  Upload(beast::tcp_stream& s, beast::flat_buffer& b, http::request_parser<http::empty_body>&& header)
      : stream(s), buffer(b), parser(std::move(header)), rate_timer(s.get_executor()) {}

  void answer(http::status status, Json value, bool keep_alive) {
    rate_timer.cancel();
    auto finish = std::move(done);
    finish(UploadAnswer{status, std::move(value), parser.get().version(), keep_alive});
  }
};

// A failure of the file rather than of the connection: answered, since the
// page is still there to be told.
std::optional<std::pair<http::status, std::string>> write_failure(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return std::nullopt;
  switch (ec.value()) {
    case ENOSPC:
    case EDQUOT:
      return std::pair{http::status::insufficient_storage, std::string(upload_no_space_reason)};
    case EFBIG:
    case EIO:
    case EROFS:
      return std::pair{http::status::internal_server_error, upload_write_failed_reason(ec.value())};
    default:
      return std::nullopt;
  }
}

// Every window, an upload that took in less than the minimum is ended.
void watch_rate(const std::shared_ptr<Upload>& up) {
  if (up->limits.rate_window <= std::chrono::milliseconds::zero()) return;
  up->rate_timer.expires_after(up->limits.rate_window);
  up->rate_timer.async_wait([weak = std::weak_ptr<Upload>(up)](beast::error_code ec) {
    auto up = weak.lock();
    if (ec || !up || !up->done) return;
    if (up->window_bytes < up->limits.min_bytes_per_window) {
      up->too_slow = true;
      up->stream.cancel();  // the pending read ends and answers
      return;
    }
    up->window_bytes = 0;
    watch_rate(up);
  });
}

base::Result<std::unique_ptr<Incoming>> create_incoming(const base::OpenedRoot& folder, const std::string& extension) {
  auto in = std::make_unique<Incoming>();
  // A descriptor of the opened folder itself that can also be flushed.
  in->folder = base::fs::Fd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!in->folder) return base::err(fmt::format("cannot open the upload folder: {}", base::fs::errno_text(errno)));
  auto unique = random_secret();
  if (!unique) return base::err(unique.error());
  in->final_name = std::string(stored_prefix) + unique->substr(0, 32);
  if (!extension.empty()) in->final_name += "." + extension;
  const std::string partial = in->final_name + std::string(partial_upload_suffix);
  int fd = ::openat(in->folder.get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::err(fmt::format("cannot create the upload file: {}", base::fs::errno_text(errno)));
  in->partial = partial;
  in->data = base::fs::Fd(fd);
  return in;
}

void finish(const std::shared_ptr<Upload>& up) {
  // Flushed before the rename, so a file under the final name is whole.
  auto& body_file = up->parser.get().body().file();
  const int fd = body_file.native_handle();
  beast::error_code closed;
  bool synced = ::fsync(fd) == 0;
  body_file.close(closed);
  Incoming& in = *up->file;
  if (!synced || closed ||
      ::renameat(in.folder.get(), in.partial.c_str(), in.folder.get(), in.final_name.c_str()) != 0) {
    up->file.reset();
    return up->answer(http::status::internal_server_error, Json(upload_not_stored_reason), false);
  }
  in.kept = true;
  ::fsync(in.folder.get());
  Json value = Json::object();
  value["path"] = base::fs::lossy(up->folder / in.final_name);
  up->answer(http::status::ok, std::move(value), up->parser.get().keep_alive());
}

void read_piece(const std::shared_ptr<Upload>& up) {
  up->stream.expires_after(piece_timeout);
  http::async_read_some(up->stream, up->buffer, up->parser, [up](beast::error_code ec, std::size_t n) {
    up->window_bytes += n;
    if (up->too_slow) {
      up->file.reset();
      return up->answer(http::status::request_timeout, Json(upload_too_slow_reason), false);
    }
    if (ec == http::error::body_limit) {
      up->file.reset();
      return up->answer(http::status::payload_too_large, Json(upload_too_large_reason), false);
    }
    if (auto failed = ec ? write_failure(ec) : std::nullopt) {
      up->file.reset();
      return up->answer(failed->first, Json(failed->second), false);
    }
    if (ec) {
      // The page went away or stalled: nothing of the upload stays.
      up->file.reset();
      up->rate_timer.cancel();
      up->done = nullptr;
      beast::error_code ignored;
      up->stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      return;
    }
    if (up->parser.is_done()) return finish(up);
    read_piece(up);
  });
}

}  // namespace

std::string upload_write_failed_reason(int error) {
  return fmt::format("ファイルを保存できませんでした ({})。", base::fs::errno_text(error));
}

void receive_upload(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                    http::request_parser<http::empty_body>&& header, const UploadFolder& take_folder,
                    const UploadLimits& limits, std::function<void(UploadAnswer)> done) {
  const unsigned version = header.get().version();
  if (auto length = header.content_length(); length && *length > limits.max_bytes) {
    // The rest is never read, so the connection closes after the answer.
    return done(UploadAnswer{http::status::payload_too_large, Json(upload_too_large_reason), version, false});
  }
  std::string extension;
  if (auto it = header.get().find(beast::string_view(upload_name_header.data(), upload_name_header.size()));
      it != header.get().end()) {
    extension = stored_extension(std::string_view(it->value().data(), it->value().size()));
  }
  // The folder is taken for this upload: a link that must not be used is
  // the answer, and the file is made and kept below what was opened.
  auto folder = take_folder();
  if (!folder) {
    const std::string why = folder.error().reason_or(upload_not_stored_reason);
    return done(UploadAnswer{http::status::internal_server_error, Json(why), version, false});
  }
  auto created = create_incoming(*folder, extension);
  if (!created) {
    return done(UploadAnswer{http::status::internal_server_error, Json(upload_not_stored_reason), version, false});
  }
  auto up = std::make_shared<Upload>(stream, buffer, std::move(header));
  up->file = std::move(*created);
  up->folder = folder->spelled();
  up->done = std::move(done);
  up->limits = limits;
  up->parser.body_limit(limits.max_bytes);
  beast::error_code ec;
  beast::file file;
  file.native_handle(up->file->data.release());
  up->parser.get().body().reset(std::move(file), ec);
  if (ec) {
    up->file.reset();
    return up->answer(http::status::internal_server_error, Json(upload_not_stored_reason), false);
  }
  watch_rate(up);
  read_piece(up);
}

std::size_t remove_partial_uploads(const base::OpenedRoot& folder) {
  std::size_t removed = 0;
  auto listed = base::fs::list_folder(folder.fd(), false, [](std::string_view name) {
    return name.starts_with(stored_prefix) && name.ends_with(partial_upload_suffix);
  });
  if (!listed) return 0;
  for (const auto& entry : *listed) {
    // The entry itself: a link of that name is removed, never followed.
    if (::unlinkat(folder.fd(), entry.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace shell

/*
 * Opens the output folder through base::open_output_root, then reads or replaces files beneath its
 * descriptor. Failures become the text a command returns.
 */
#include "speakers/output_paths.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/fs.hpp"
#include "store/data_guard.hpp"

namespace speakers {

base::Result<base::OpenedRoot, std::string> open_output_for_use(std::string_view failure) {
  auto output = base::open_output_root();
  // The answer is the rule's reason when it gives one, else the caller's `failure` text.
  if (!output) return base::err(output.error().reason_or(std::string(failure)));
  return std::move(*output);
}

base::Result<std::string> read_in_output(const base::OpenedRoot& output, const std::filesystem::path& path) {
  auto opened = output.open_regular(path);
  if (!opened) return base::err(base::fs::errno_text(opened.error()));
  return base::fs::read_fd(opened->get());
}

base::Result<std::string> read_in_output(const std::filesystem::path& path) {
  auto output = base::open_output_root();
  // With no failure text of its own, this form answers with the folder error's text.
  if (!output) return base::err(output.error().text());
  return read_in_output(*output, path);
}

base::Status<> replace_in_output(const base::OpenedRoot& output, const std::filesystem::path& path,
                                 std::string_view text) {
  const std::filesystem::path name = path.filename();
  // A path ending in nothing, "." or ".." names no file to replace, so it is answered as EISDIR
  // before anything is opened.
  if (name.empty() || name == "." || name == "..") return base::err(base::fs::errno_text(EISDIR));
  // When entry_name yields a name, the file is replaced directly at the root's descriptor.
  // Otherwise the parent folder is opened beneath the root and the file replaced there by name.
  if (auto entry = output.entry_name(path)) return store::atomic_write_text_at(output.fd(), *entry, text);
  auto folder = output.open(path.parent_path(), O_PATH | O_DIRECTORY);
  if (!folder) return base::err(base::fs::errno_text(folder.error()));
  return store::atomic_write_text_at(folder->get(), name.string(), text);
}

}  // namespace speakers

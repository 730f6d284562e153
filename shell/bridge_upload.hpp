#pragma once
// The bridge's upload route (`POST /upload`): a page in a browser has no
// path of the user's files to hand to the import, so it sends the chosen file
// itself, and the bridge stores it in the data folder for the import to read.
// Only bridge.cpp and the route's own file include this (it names Beast's
// types); the rest of the program sees the route through BridgeOptions.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "base/confine.hpp"
#include "shell/shell.hpp"

namespace shell {

// The header carrying the chosen file's name, percent-encoded: only its
// extension is ever used.
inline constexpr std::string_view upload_name_header = "X-Quellon-File-Name";

// What an upload may use: its size, and the least it must send in each
// window of time (a page that trickles a byte now and then would hold its
// connection for ever).
struct UploadLimits {
  std::uint64_t max_bytes = 0;
  std::uint64_t min_bytes_per_window = 0;
  std::chrono::milliseconds rate_window{0};  // zero: no minimum rate
};

struct UploadAnswer {
  boost::beast::http::status status;
  Json value;  // {"path": "..."} when stored, else the refusal's text
  unsigned version = 11;
  bool keep_alive = false;
};

// Where an upload is kept: the folder opened for it, or why it cannot be used.
using UploadFolder = std::function<base::Result<base::OpenedRoot, base::OutputRootError>()>;

// Takes in the body of an authorised upload whose headers `header` has read:
// a new file in the folder `take_folder` opens for this upload receives it
// piece by piece, and `done` is called once with the answer (a folder that
// cannot be used is answered with its reason, when it has one). Over the size limit (declared or sent), below the
// minimum rate, on a failed write (a full disk) or when the connection fails,
// the file is removed; each but the last is answered with its status and
// reason, a connection that fails gets no answer. `stream` and `buffer` must
// outlive the call of `done`; `done` itself is dropped when the upload ends
// either way.
void receive_upload(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                    boost::beast::http::request_parser<boost::beast::http::empty_body>&& header,
                    const UploadFolder& take_folder, const UploadLimits& limits,
                    std::function<void(UploadAnswer)> done);

}  // namespace shell

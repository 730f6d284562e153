#pragma once
// Request bodies as the stand-in sees them: fed in blocks as they arrive and
// reduced to what the routes and the request log need. JSON, form and text
// bodies are kept (up to a cap); multipart bodies are split into parts whose
// file contents are only counted; anything else is only counted. A 100 MB
// upload therefore never sits in memory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standins {

struct BodyPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::uint64_t size = 0;
  // The part's bytes when it has no file name and is small enough to keep.
  std::optional<std::string> value;
};

class Body {
 public:
  enum class Kind { none, raw, json, form, text, multipart };

  // Bodies kept whole (JSON, forms, text) up to this size; beyond it they are
  // only counted and `truncated()` is true.
  static constexpr std::size_t kKeepLimit = 32u << 20;
  // Text parts of a multipart body are kept up to this size.
  static constexpr std::size_t kPartKeepLimit = 1u << 20;

  explicit Body(std::string_view content_type = {});

  void feed(std::string_view data);
  void finish();

  Kind kind() const { return kind_; }
  std::uint64_t size() const { return size_; }
  const std::string& kept() const { return kept_; }
  bool truncated() const { return truncated_; }
  const std::vector<BodyPart>& parts() const { return parts_; }
  // The body was multipart and ended with its closing boundary.
  bool multipart_complete() const { return state_ == State::done; }
  // The kept value of the first part called `name`, if any.
  const BodyPart* part(std::string_view name) const;

 private:
  enum class State { preamble, after_boundary, headers, data, done, broken };
  void parse_multipart();
  void start_part(std::string_view header_block);
  void part_bytes(std::string_view bytes);

  Kind kind_ = Kind::none;
  std::uint64_t size_ = 0;
  std::string kept_;
  bool truncated_ = false;

  std::string boundary_;  // "--" + boundary
  std::string delimiter_;  // "\r\n--" + boundary
  std::string pending_;
  State state_ = State::preamble;
  std::vector<BodyPart> parts_;
};

// The media type of a Content-Type value, lower-case, without parameters.
std::string media_type(std::string_view content_type);
// A parameter of a Content-Type or Content-Disposition value (quotes removed).
std::optional<std::string> header_parameter(std::string_view value, std::string_view name);
// Percent-decoding with '+' as a blank (forms and queries).
std::string url_decode(std::string_view text);
// "a=1&b=2" → pairs, decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view text);

}  // namespace standins

/*
 * Reduces a request body, fed block by block, to what callers need. The constructor picks a kind
 * from the Content-Type. feed() keeps JSON, form and text bytes up to kKeepLimit and only counts
 * the rest. Multipart bytes pass through a state machine (preamble, after_boundary, headers, data,
 * then done or broken) that holds back in pending_ only what a boundary could still span. finish()
 * must follow the last feed, so that a body without its closing boundary gives its trailing bytes
 * to the last part.
 */
#include "tests/standins/body.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace standins {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Each char is cast to unsigned char before std::tolower, whose argument must fit unsigned char
  // or be EOF; high bytes would otherwise be negative.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Blanks and tabs go from both ends, a CR only from the end, so a header line that kept its CR
// still compares cleanly.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// memmem searches bytes, so NULs in part data do not stop it; an empty needle or one longer than
// the haystack gives npos.
std::size_t find(std::string_view hay, std::string_view needle) {
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  const void* p = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// Multipart part headers are kept to a sane size; a body whose headers never
// end is not multipart in any useful sense.
constexpr std::size_t kMaxPartHeaders = 16 * 1024;

}  // namespace

// Everything before the first ';', or the whole value when there is none, trimmed and lower-cased:
// "Application/JSON; charset=utf-8" gives "application/json".
std::string media_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  return lower(trim(content_type.substr(0, semi)));
}

// pos always points at the ';' that opens the segment under test. Keys are lower-cased and
// compared exactly, so looking up "name" never matches "filename", and name must be passed in
// lower case.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    std::size_t eq = rest.find('=');
    std::size_t next = rest.find(';');
    // Only an '=' before the next ';' belongs to this segment; a segment without one is skipped.
    if (eq != std::string_view::npos && (next == std::string_view::npos || eq < next)) {
      std::string key = lower(trim(rest.substr(0, eq)));
      std::string_view raw = rest.substr(eq + 1);
      raw = trim(raw);
      if (key == name) {
        // A quoted value runs to the closing quote or the end, and a backslash takes the next
        // character literally, so boundary="a;b" yields a;b.
        if (!raw.empty() && raw.front() == '"') {
          std::string out;
          for (std::size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            out += raw[i];
          }
          return out;
        }
        return std::string(trim(raw.substr(0, raw.find(';'))));
      }
      // A quoted value may hold ';': skip past its closing quote.
      if (!raw.empty() && raw.front() == '"') {
        std::size_t close = raw.find('"', 1);
        // close is an offset within raw, so base turns it into one within value; an unclosed quote
        // ends the search with nothing found.
        std::size_t base = static_cast<std::size_t>(raw.data() - value.data());
        if (close == std::string_view::npos) return std::nullopt;
        pos = value.find(';', base + close);
        continue;
      }
    }
    // next is relative to rest, which starts one past pos, hence pos + 1 + next.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

// '%' is decoded only when two hex digits follow, otherwise it is copied: "%zz" and a trailing
// "%4" survive. Each escape yields one byte, so multi-byte UTF-8 comes out intact.
std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The text is split on '&' before decoding, so %26 stays inside its value. Empty items are
// dropped, an item without '=' gets an empty value, and repeated keys are all kept in order.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view item = text.substr(0, amp);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(url_decode(item), "");
      else
        out.emplace_back(url_decode(item.substr(0, eq)), url_decode(item.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// Any type ending in "+json" counts as JSON, but the bare "+json" does not. Multipart without a
// non-empty boundary is raw. The first boundary is matched without a leading CRLF, since it may
// open the body; later ones include it, so the CRLF is not counted as part data.
Body::Body(std::string_view content_type) {
  std::string type = media_type(content_type);
  if (type.empty()) {
    kind_ = Kind::raw;
  } else if (type == "application/json" || (type.size() > 5 && type.ends_with("+json"))) {
    kind_ = Kind::json;
  } else if (type == "application/x-www-form-urlencoded") {
    kind_ = Kind::form;
  } else if (type.starts_with("text/")) {
    kind_ = Kind::text;
  } else if (type.starts_with("multipart/")) {
    auto boundary = header_parameter(content_type, "boundary");
    if (boundary && !boundary->empty()) {
      kind_ = Kind::multipart;
      boundary_ = "--" + *boundary;
      delimiter_ = "\r\n--" + *boundary;
    } else {
      kind_ = Kind::raw;
    }
  } else {
    kind_ = Kind::raw;
  }
}

const BodyPart* Body::part(std::string_view name) const {
  for (const auto& p : parts_)
    if (p.name == name) return &p;
  return nullptr;
}

void Body::feed(std::string_view data) {
  if (data.empty()) return;
  size_ += data.size();
  switch (kind_) {
    case Kind::json:
    case Kind::form:
    case Kind::text:
      // Once a block would push the kept bytes past kKeepLimit, they are dropped and truncated_
      // stays set, so later blocks are only counted.
      if (!truncated_ && kept_.size() + data.size() <= kKeepLimit) {
        kept_.append(data);
      } else {
        truncated_ = true;
        kept_.clear();
        kept_.shrink_to_fit();
      }
      break;
    case Kind::multipart:
      if (state_ == State::done || state_ == State::broken) break;
      pending_.append(data);
      parse_multipart();
      break;
    case Kind::none:
    case Kind::raw:
      break;
  }
}

// With "abc" fed and no boundary, the three bytes stay pending, being fewer than the 7-byte
// delimiter, until this call gives them to the part. The state becomes broken, so
// multipart_complete() stays false.
void Body::finish() {
  if (kind_ == Kind::multipart && state_ != State::done) {
    // No closing boundary: whatever data came is the last part's.
    if (state_ == State::data) part_bytes(pending_);
    pending_.clear();
    state_ = State::broken;
  }
}

// The size keeps counting, but the value is dropped once it would pass kPartKeepLimit, so it is
// either whole or absent. Bytes arriving before any part are ignored.
void Body::part_bytes(std::string_view bytes) {
  if (bytes.empty() || parts_.empty()) return;
  BodyPart& p = parts_.back();
  p.size += bytes.size();
  if (p.value) {
    if (p.value->size() + bytes.size() <= kPartKeepLimit)
      p.value->append(bytes);
    else
      p.value.reset();
  }
}

void Body::start_part(std::string_view header_block) {
  BodyPart p;
  while (!header_block.empty()) {
    std::size_t eol = find(header_block, "\r\n");
    std::string_view line = header_block.substr(0, eol);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        if (auto n = header_parameter(value, "name")) p.name = *n;
        p.filename = header_parameter(value, "filename");
      } else if (name == "content-type") {
        p.content_type = std::string(value);
      }
    }
    if (eol == std::string_view::npos) break;
    header_block.remove_prefix(eol + 2);
  }
  // Only parts without a filename get a value to fill, which is why file contents are only
  // counted.
  if (!p.filename) p.value.emplace();
  parts_.push_back(std::move(p));
}

void Body::parse_multipart() {
  for (;;) {
    std::string_view view(pending_);
    switch (state_) {
      case State::preamble: {
        // The first boundary may open the body directly (no leading CRLF).
        std::size_t at = find(view, boundary_);
        if (at == std::string_view::npos) {
          // The tail is kept because a boundary may be split across blocks.
          if (pending_.size() > boundary_.size()) pending_.erase(0, pending_.size() - boundary_.size());
          return;
        }
        pending_.erase(0, at + boundary_.size());
        state_ = State::after_boundary;
        break;
      }
      case State::after_boundary: {
        // Two bytes are needed to tell the closing "--" from a following part.
        if (pending_.size() < 2) return;
        if (pending_.compare(0, 2, "--") == 0) {
          state_ = State::done;
          pending_.clear();
          return;
        }
        // Transport padding (blanks) may follow a boundary before its CRLF.
        std::size_t eol = find(view, "\r\n");
        if (eol == std::string_view::npos) {
          if (pending_.size() > 256) state_ = State::broken;
          return;
        }
        pending_.erase(0, eol + 2);
        state_ = State::headers;
        break;
      }
      case State::headers: {
        std::size_t end = find(view, "\r\n\r\n");
        std::size_t skip = 4;
        // A part with no headers starts straight with the blank line, so only that CRLF is
        // skipped.
        if (view.starts_with("\r\n")) {  // a part without headers
          end = 0;
          skip = 2;
        }
        if (end == std::string_view::npos) {
          if (pending_.size() > kMaxPartHeaders) state_ = State::broken;
          return;
        }
        start_part(view.substr(0, end));
        pending_.erase(0, end + skip);
        state_ = State::data;
        break;
      }
      case State::data: {
        std::size_t at = find(view, delimiter_);
        if (at == std::string_view::npos) {
          // Keep only what could be the start of the delimiter.
          std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
          part_bytes(view.substr(0, pending_.size() - keep));
          pending_.erase(0, pending_.size() - keep);
          return;
        }
        part_bytes(view.substr(0, at));
        pending_.erase(0, at + delimiter_.size());
        state_ = State::after_boundary;
        break;
      }
      case State::done:
      case State::broken:
        return;
    }
  }
}

}  // namespace standins

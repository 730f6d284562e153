/*
 * Wraps one compiled PCRE2 pattern: Impl holds the loaded function table and the compiled code,
 * and frees the code along with the Pattern. The constructor loads the library and compiles with
 * UTF and Unicode properties, throwing if either step fails. find and replace_all call through
 * that table and keep nothing between calls, and find makes fresh match data each time.
 */
#include "processing/pattern.hpp"

#include <stdexcept>

#include "processing/pcre2_library.hpp"

namespace processing {

using pcre2::Pcre2Api;

struct Pattern::Impl {
  const Pcre2Api* api = nullptr;
  pcre2_code* code = nullptr;
  ~Impl() {
    // code is null when compilation failed, and api is set before compiling, so the free call
    // always has a table.
    if (code) api->pcre2_code_free(code);
  }
};

namespace {

PCRE2_SPTR bytes(std::string_view text) { return reinterpret_cast<PCRE2_SPTR>(text.data()); }

struct MatchData {
  MatchData(const Pcre2Api& api, const pcre2_code* code)
      : api(api), data(api.pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw std::bad_alloc();
  }
  ~MatchData() { api.pcre2_match_data_free(data); }
  const Pcre2Api& api;
  pcre2_match_data* data;
};

}  // namespace

Pattern::Pattern(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  auto library = pcre2::pcre2_library();
  if (!library) throw std::runtime_error(library.error());
  const Pcre2Api& api = **library;
  impl_->api = &api;
  int error = 0;
  PCRE2_SIZE offset = 0;
  // With PCRE2_UTF, a subject that is not valid UTF-8 makes matching fail with an error, which
  // find reads as no match and replace_all as a reason to return the subject unchanged.
  impl_->code = api.pcre2_compile(bytes(pattern), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR message[256];
    api.pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("pattern does not compile: " + std::string(reinterpret_cast<char*>(message)));
  }
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

std::optional<std::vector<std::string_view>> Pattern::find(std::string_view subject) const {
  const Pcre2Api& api = *impl_->api;
  MatchData match(api, impl_->code);
  const int rc = api.pcre2_match(impl_->code, bytes(subject), subject.size(), 0, 0, match.data, nullptr);
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ovector = api.pcre2_get_ovector_pointer(match.data);
  const std::uint32_t groups = api.pcre2_get_ovector_count(match.data);
  std::vector<std::string_view> out;
  out.reserve(groups);
  for (std::uint32_t i = 0; i < groups; ++i) {
    const PCRE2_SIZE start = ovector[2 * i], end = ovector[2 * i + 1];
    // Pairs at rc or beyond, and unset groups, give empty views: for a(b)?(c) on "xac", group 1
    // holds PCRE2_UNSET.
    if (i >= static_cast<std::uint32_t>(rc) || start == PCRE2_UNSET) {
      out.emplace_back();
    } else {
      out.push_back(subject.substr(start, end - start));
    }
  }
  return out;
}

std::string Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
  const std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  std::string out(subject.size() + 16, '\0');
  // The first round tries the subject's size plus 16; a shortfall reports the needed length, the
  // buffer is resized to it and the second round runs. Any other error, or a second shortfall,
  // returns the subject unchanged.
  for (int round = 0; round < 2; ++round) {
    PCRE2_SIZE length = out.size();
    const int rc = impl_->api->pcre2_substitute(impl_->code, bytes(subject), subject.size(), 0, options, nullptr,
                                                nullptr, bytes(replacement), replacement.size(),
                                                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.assign(length, '\0');  // `length` is the size needed
  }
  return std::string(subject);
}

}  // namespace processing

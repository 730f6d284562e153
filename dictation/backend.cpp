/*
 * Talks to the dictation backend over HTTP. It fetches short-lived sessions, each holding an API
 * key and a ticket, and it has dictated text refined by the server. Copies of a Client share one
 * State, in which the token, one cached session, a fetch lock, a failure cool-down and the time of
 * the last dictation each sit behind their own mutex. prefetch keeps a fresh session cached and
 * take_session hands it over, fetching only when none has enough time left. speculate starts
 * refinement early, and final_text reuses that result when the text is unchanged or refines again
 * under one combined deadline.
 */
#include "dictation/backend.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <map>
#include <set>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/service_config.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "dictation/timing.hpp"

namespace dictation::backend {

using namespace std::chrono_literals;
using SteadyPoint = std::chrono::steady_clock::time_point;

namespace {

constexpr auto kSessionTimeout = 8s;
// A cached session counts as fresh with more than 60 s left, at which point prefetch skips
// fetching.
constexpr double kFreshSec = 60;
// It counts as ready with more than 15 s left; take_session hands over only ready sessions.
constexpr double kReadySec = 15;
// A token older than 3,000 s is reported as needing refresh.
constexpr auto kTokenRefresh = 3000s;
// refresh_if_recent prefetches only within 600 s of the last dictation.
constexpr auto kRecentDictation = 600s;
// After a failed fetch, prefetch waits 600 s before trying again on 404 and 60 s on any other
// error.
constexpr auto kNotFoundCooldown = 600s;
constexpr auto kOtherCooldown = 60s;

double wall_now_sec() {
  const auto since = base::clock().now().time_since_epoch();
  const double s = std::chrono::duration<double>(since).count();
  // A clock reading before the epoch clamps to 0.
  return s < 0 ? 0 : s;
}

std::string trimmed(std::string_view s) { return std::string(base::text::trim_white_space(s)); }

// Only string members count; other types, and bodies that are not objects, are treated as absent.
// The value is returned trimmed.
std::optional<std::string> string_member(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return trimmed(it->get_ref<const std::string&>());
}

// A fixed number of digits at `pos`.
std::optional<unsigned> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // pos advances only when all n digits are present; on failure it is left unchanged.
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return v;
}

// An RFC 3339 date-time as Unix seconds, to the millisecond (rounded down).
std::optional<double> parse_rfc3339(std::string_view s) {
  std::size_t p = 0;
  auto y = digits(s, p, 4);
  if (!y || p >= s.size() || s[p++] != '-') return std::nullopt;
  auto mo = digits(s, p, 2);
  if (!mo || p >= s.size() || s[p++] != '-') return std::nullopt;
  auto d = digits(s, p, 2);
  // T, t or a space may separate date and time.
  if (!d || p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
  ++p;
  auto h = digits(s, p, 2);
  if (!h || p >= s.size() || s[p++] != ':') return std::nullopt;
  auto mi = digits(s, p, 2);
  if (!mi || p >= s.size() || s[p++] != ':') return std::nullopt;
  auto se = digits(s, p, 2);
  if (!se) return std::nullopt;
  std::int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t n = 0;
    std::int64_t scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Only the first nine fraction digits count: ".1234" gives 123,400,000 ns, and any further
      // digits are read and ignored.
      if (n < 9) nanos += (s[p] - '0') * scale, scale /= 10;
      ++p, ++n;
    }
    // A dot must be followed by at least one digit.
    if (n == 0) return std::nullopt;
  }
  if (p >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    const int sign = s[p++] == '-' ? -1 : 1;
    auto oh = digits(s, p, 2);
    if (!oh || p >= s.size() || s[p++] != ':') return std::nullopt;
    auto om = digits(s, p, 2);
    // Offset hours above 23 or minutes above 59 are refused.
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (static_cast<std::int64_t>(*oh) * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year(static_cast<int>(*y)), date::month(*mo), date::day(*d)};
  // The whole text must be consumed and the calendar date valid. Second 60 is accepted and simply
  // counts as one more second, landing on the next minute's first.
  if (p != s.size() || !ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // Subtracting the offset converts local time to UTC: 09:00 at +09:00 gives 00:00 UTC on the same
  // day.
  const std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *se - offset;
  // Milliseconds are truncated: ".9999" contributes 999 ms.
  const std::int64_t millis = secs * 1000 + nanos / 1000000;
  return static_cast<double>(millis) / 1000.0;
}

// The whole text as a decimal floating-point number (no surrounding white
// space, no hexadecimal).
std::optional<double> parse_decimal(const std::string& s) {
  // Leading white space is refused explicitly because strtod would skip it; trailing white space
  // fails the end check below.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  // x and p would let strtod read hexadecimal floats, and "(" its nan(...) form, so all three are
  // refused.
  if (s.find_first_of("xXpP(") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only tab and printable ASCII are accepted; a Date header holding any other byte is ignored
// rather than parsed.
bool http_visible(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b < 127);
  });
}

Json dictionary_object(const dictionary::Corrections& map) {
  // Written with its keys sorted.
  std::map<std::string, std::string> sorted(map.begin(), map.end());
  Json out = Json::object();
  for (const auto& [k, v] : sorted) out[k] = v;
  return out;
}

}  // namespace

// ---- free functions -------------------------------------------------------------

std::string default_ws_url() { return "wss://" + base::service_config::speech_host() + kSpeechPath; }

std::optional<double> parse_http_date(std::string_view text) {
  // Tokens at white space, a comma closing its token ("Tue," names the
  // weekday). The zone, the year's short forms and the fixed widths are
  // judged here; date::parse reads the rest and checks the day against its
  // month and the weekday against the date.
  std::vector<std::string> parts;
  std::string current;
  for (char c : base::text::trim_white_space(text)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!current.empty()) parts.push_back(std::move(current)), current.clear();
    } else if (c == ',') {
      current += c;
      parts.push_back(std::move(current)), current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  // A four-character first token ending in a comma, like "Tue,", is taken as the weekday, and only
  // then is it skipped.
  const bool weekday = !parts.empty() && parts[0].size() == 4 && parts[0].back() == ',';
  const std::size_t i = weekday ? 1 : 0;
  // After any weekday there must be exactly five tokens: day, month, year, time and zone.
  if (parts.size() != i + 5) return std::nullopt;
  auto all_digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string& day = parts[i];
  const std::string& month = parts[i + 1];
  std::string year = parts[i + 2];
  const std::string time = parts[i + 3];
  if (day.empty() || day.size() > 2 || !all_digits(day) || month.size() != 3) return std::nullopt;
  if (year.size() < 2 || year.size() > 4 || !all_digits(year)) return std::nullopt;
  // Two digits: 1950-2049; three: counted from 1900.
  if (year.size() == 2) year = std::to_string(std::stoi(year) + (std::stoi(year) < 50 ? 2000 : 1900));
  else if (year.size() == 3) year = std::to_string(std::stoi(year) + 1900);
  // hh:mm or hh:mm:ss, two digits each.
  const bool with_seconds = time.size() == 8;
  // The time must be 5 characters ("08:49") or 8 ("08:49:37"), with two digits in each field.
  if ((time.size() != 5 && !with_seconds) || time[2] != ':' || (with_seconds && time[5] != ':') ||
      !all_digits(time.substr(0, 2)) || !all_digits(time.substr(3, 2)) || (with_seconds && !all_digits(time.substr(6))))
    return std::nullopt;
  const std::string& zone = parts[i + 4];
  long offset = 0;
  // A numeric zone is ±hhmm. Its minutes must be at most 59 while its hours are not bounded:
  // "-0130" gives an offset of -5,400 s.
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    if (!all_digits(zone.substr(1))) return std::nullopt;
    const long zh = std::stol(zone.substr(1, 2)), zm = std::stol(zone.substr(3));
    if (zm > 59) return std::nullopt;
    offset = (zone[0] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  } else {
    static const std::map<std::string, long> named = {
        {"ut", 0},           {"gmt", 0},          {"est", -5 * 3600}, {"edt", -4 * 3600}, {"cst", -6 * 3600},
        {"cdt", -5 * 3600},  {"mst", -7 * 3600},  {"mdt", -6 * 3600}, {"pst", -8 * 3600}, {"pdt", -7 * 3600}};
    // Named zones are matched without regard to case.
    const std::string z = lower(zone);
    if (auto it = named.find(z); it != named.end())
      offset = it->second;
    else if (!(z.size() == 1 && z[0] >= 'a' && z[0] <= 'z' && z[0] != 'j'))
      return std::nullopt;  // military zones count as UTC
  }
  // A leap second (":60") is the next minute's first; date::parse stops at 59.
  const bool leap_second = with_seconds && time.substr(6) == "60";
  // A leap second is parsed as :59; the extra second is added back in the result.
  std::istringstream in((weekday ? parts[0] + " " : std::string()) + day + " " + month + " " + year + " " +
                        (leap_second ? time.substr(0, 6) + "59" : time));
  date::sys_seconds at;
  in >> date::parse(std::string(weekday ? "%a, " : "") + (with_seconds ? "%d %b %Y %H:%M:%S" : "%d %b %Y %H:%M"), at);
  if (in.fail()) return std::nullopt;
  // Subtracting the offset gives UTC: a time at +0900 is nine hours earlier in UTC.
  return static_cast<double>(at.time_since_epoch().count() + (leap_second ? 1 : 0) - offset);
}

base::Result<Session, std::string> parse_session(const Json& body, bool server_date_known, double local_now_sec,
                                                 double server_date_sec) {
  Session s;
  s.api_key = string_member(body, "api_key").value_or("");
  s.ticket = string_member(body, "ticket").value_or("");
  if (s.api_key.empty() || s.ticket.empty()) return base::err("返事に鍵か券がありません");
  auto ws = string_member(body, "ws_url");
  s.ws_url = ws && !ws->empty() ? *ws : default_ws_url();
  if (s.ws_url.size() < 6 || !s.ws_url.starts_with("wss://")) return base::err("聞き取りの行き先が wss ではありません");
  auto model = string_member(body, "model");
  s.model = model && !model->empty() ? *model : kDefaultModel;

  std::optional<double> value;
  bool numeric = false;
  // expires_at may be a JSON number, a decimal string or an RFC 3339 string. A decimal string
  // counts as numeric, so it too may be given in milliseconds.
  if (body.is_object() && body.contains("expires_at")) {
    const Json& e = body.at("expires_at");
    if (e.is_number()) {
      value = e.get<double>();
      numeric = true;
    } else if (e.is_string()) {
      const auto& text = e.get_ref<const std::string&>();
      if ((value = parse_decimal(text)))
        numeric = true;
      else
        value = parse_rfc3339(text);
    }
  }
  if (!value) {
    // A missing or unparsable expiry gives a lifetime of 240 s.
    s.lifetime_sec = 240;
  } else {
    double v = *value;
    // Numeric values above 1e11 are taken as milliseconds: 1,700,000,000,000 becomes 1,700,000,000
    // s.
    if (numeric && v > 100000000000.0) v /= 1000.0;
    // Measured from the server's Date header when known, so a skewed local clock does not change
    // the lifetime: an expiry 1,000 s after the server date gives 1,000 s.
    const double reference = server_date_known ? server_date_sec : local_now_sec;
    const double life = v - reference;
    // NaN becomes 0; any other lifetime is clamped to 0–3,600 s.
    s.lifetime_sec = std::isnan(life) ? 0 : std::clamp(life, 0.0, 3600.0);
  }
  // Both a steady and a wall timestamp are kept, so age_sec can use whichever has advanced more.
  s.received_at = base::clock().steady_now();
  s.max_session_sec = 600;
  if (body.is_object() && body.contains("max_session_sec")) {
    const Json& m = body.at("max_session_sec");
    // Integers only: unsigned or non-negative signed values are clamped to 30–3,600. Negatives,
    // fractions and other types keep the 600 default.
    if (m.is_number_unsigned())
      s.max_session_sec = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(m.get<std::uint64_t>(), 30, 3600));
    else if (m.is_number_integer() && m.get<std::int64_t>() >= 0)
      s.max_session_sec = static_cast<std::uint32_t>(std::clamp<std::int64_t>(m.get<std::int64_t>(), 30, 3600));
  }
  s.received_wall_sec = local_now_sec;
  return s;
}

base::Result<Refined, std::string> parse_refined(const Json& body) {
  Refined r;
  r.text = string_member(body, "text").value_or("");
  if (r.text.empty()) return base::err("整えた文が空でした");
  // refined is taken only when it is a boolean; otherwise Refined's default stands.
  if (body.is_object() && body.contains("refined") && body.at("refined").is_boolean())
    r.refined = body.at("refined").get<bool>();
  return r;
}

std::chrono::nanoseconds refine_deadline(std::string_view text) {
  const std::size_t n = base::utf8::count_scalars(text);
  // Up to 300 scalars the deadline is 3 s. Longer text gets n/150 + 2.5 s, capped at 20, plus 0.5:
  // 301 scalars already give about 5 s, 600 give 4 + 2.5 + 0.5 = 7 s, and from 2,625 scalars on
  // the deadline is 20.5 s.
  if (n <= 300) return 3s;
  const double secs = std::min(static_cast<double>(n) / 150.0 + 2.5, 20.0) + 0.5;
  return std::chrono::nanoseconds(std::llround(secs * 1e9));
}

std::vector<std::string> hint_terms(const dictionary::DictionaryData& dictionary) {
  // Takes the right-hand sides of the people corrections, trimmed. The set removes duplicates and
  // sorts them, and empty ones drop out.
  std::set<std::string> terms;
  for (const auto& [wrong, right] : dictionary.people) {
    std::string t = trimmed(right);
    if (!t.empty()) terms.insert(std::move(t));
  }
  return {terms.begin(), terms.end()};
}

namespace {

std::string normalise(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // Drops only code points that decode as white space; every other byte range is copied as it is.
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto c = base::utf8::decode(text, pos);
    if (c && base::text::is_white_space(*c)) continue;
    out.append(text.substr(start, pos - start));
  }
  static const std::string_view trailing[] = {"。", "、", "．", ".", "，", ",", "！", "!", "？", "?"};
  // Strips any run of trailing full- or half-width punctuation, repeating until none is left, so
  // "yes!?" and "yes" compare equal.
  for (bool cut = true; cut;) {
    cut = false;
    for (auto t : trailing) {
      if (out.size() >= t.size() && std::string_view(out).ends_with(t)) {
        out.resize(out.size() - t.size());
        cut = true;
        break;
      }
    }
  }
  return out;
}

}  // namespace

// final_text uses this to decide whether a speculative refinement still fits the final text.
bool same_text(std::string_view a, std::string_view b) { return normalise(a) == normalise(b); }

std::string timed_out_message(std::chrono::nanoseconds d) {
  return fmt::format("整えが {:.1f} 秒で返りませんでした", std::chrono::duration<double>(d).count());
}

// ---- sessions ------------------------------------------------------------------

double Session::age_sec() const {
  const double mono = std::chrono::duration<double>(base::clock().steady_now() - received_at).count();
  const double wall = wall_now_sec() - received_wall_sec;
  // The larger of the steady and wall elapsed times, never negative, so a pause in either clock
  // does not make a session look younger.
  return std::max({mono, wall, 0.0});
}

double Session::remaining_sec() const { return lifetime_sec - age_sec(); }

// ---- the client -------------------------------------------------------------------

struct Client::State {
  base::http::Client http;
  std::string base;
  mutable std::mutex token_mutex;
  std::optional<std::string> token;
  std::chrono::steady_clock::time_point token_set_at{};
  mutable std::mutex session_mutex;
  std::optional<Session> session;
  // Serialises fetches, so concurrent prefetch and take_session calls fetch one session at a time;
  // each checks the cache again after acquiring it.
  base::AsyncMutex fetch_lock;
  mutable std::mutex cooldown_mutex;
  // Start time and length of the cool-down that follows a failed prefetch.
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::chrono::seconds>> cooldown;
  mutable std::mutex last_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_dictation;

  // Strictly greater than margin: a session with exactly margin seconds left does not count.
  bool remaining_above(double margin) const {
    std::lock_guard lock(session_mutex);
    return session && session->remaining_sec() > margin;
  }
};

// Trailing slashes are stripped from the base URL so that request paths starting with "/" join
// cleanly.
Client::Client(std::string base_url) : state_(std::make_shared<State>()) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  state_->base = std::move(base_url);
}

const std::string& Client::base() const { return state_->base; }

// A token that trims to empty counts as none, and clearing the token also drops the cached
// session. Any change lifts the cool-down, so the next prefetch tries at once. It also restarts
// the refresh clock.
void Client::set_token(std::optional<std::string> token) const {
  if (token) {
    std::string t = trimmed(*token);
    token = t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
  }
  if (!token) {
    std::lock_guard lock(state_->session_mutex);
    state_->session.reset();
  }
  {
    std::lock_guard lock(state_->cooldown_mutex);
    state_->cooldown.reset();
  }
  std::lock_guard lock(state_->token_mutex);
  state_->token = std::move(token);
  state_->token_set_at = base::clock().steady_now();
}

std::optional<std::string> Client::bearer() const {
  std::lock_guard lock(state_->token_mutex);
  return state_->token;
}

bool Client::has_token() const { return bearer().has_value(); }

bool Client::token_needs_refresh() const {
  std::lock_guard lock(state_->token_mutex);
  return !state_->token || base::clock().steady_now() - state_->token_set_at > kTokenRefresh;
}

void Client::mark_dictation() const {
  std::lock_guard lock(state_->last_mutex);
  state_->last_dictation = base::clock().steady_now();
}

bool Client::has_fresh() const { return state_->remaining_above(kFreshSec); }
bool Client::has_ready() const { return state_->remaining_above(kReadySec); }

// Hands the cached session over and empties the cache, so each cached ticket is given out once.
std::optional<Session> Client::take_usable(double margin_sec) const {
  std::lock_guard lock(state_->session_mutex);
  if (!state_->session || !(state_->session->remaining_sec() > margin_sec)) return std::nullopt;
  std::optional<Session> out = std::move(state_->session);
  state_->session.reset();
  return out;
}

base::http::Request Client::request(std::string_view path, std::string body) const {
  auto r = base::http::post_json(state_->base + std::string(path), std::move(body));
  // Every request carries the token as a Bearer header, empty when there is none, along with the
  // app token.
  r.headers.push_back({"Authorization", "Bearer " + bearer().value_or("")});
  r.headers.push_back({"X-App-Token", base::service_config::app_token()});
  r.headers.push_back({"X-Quellon-Platform", "mac"});
  return r;
}

namespace {

// Bounds a request by `until` (real time) and abandons it when `stop` asks.
void bound(base::http::Request& r, std::stop_token stop, std::chrono::steady_clock::time_point until) {
  // The timeout is the time left, rounded up to whole milliseconds and at least 1 ms, so a
  // deadline already passed still yields a tiny timeout rather than none.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  r.timeout = std::max(left, std::chrono::milliseconds(1));
  // The progress callback reports false on a stop request or once the deadline has passed.
  r.on_upload_progress = [stop, until](std::uint64_t, std::uint64_t) {
    return !stop.stop_requested() && std::chrono::steady_clock::now() < until;
  };
}

// Whether a request ended because its time ran out (the transfer's own
// time-out may fire a hair before the deadline it was given).
bool out_of_time(const base::Result<base::http::Response, base::http::Error>& response,
                 std::chrono::steady_clock::time_point until) {
  // Any result, even a success, counts as out of time once now has reached until. A time-out or
  // abort up to 50 ms before it counts too.
  const auto now = std::chrono::steady_clock::now();
  if (now >= until) return true;
  return !response && (response.error().kind == base::http::ErrorKind::timeout ||
                       response.error().kind == base::http::ErrorKind::aborted) &&
         now + 50ms >= until;
}

}  // namespace

base::Result<Session, BackendError> Client::fetch_session(std::stop_token stop) const {
  return fetch_until(std::move(stop), deadline_in(kSessionTimeout));
}

base::Result<Session, BackendError> Client::fetch_until(std::stop_token stop, Until until) const {
  // Without a token no request is made.
  if (!has_token()) return base::err(BackendError{BackendErrorKind::NoToken, {}});
  auto r = request("/api/dictation/session", "{}");
  // Never waits more than 8 s, even when until is later.
  bound(r, stop, std::min(until, deadline_in(kSessionTimeout)));
  auto response = state_->http.send(r);
  if (!response) return base::err(BackendError{BackendErrorKind::Unreachable, response.error().detail});
  const long status = response->status;
  // 401 and 403 mean unauthorized, 404 not found and 502 or 503 busy; any other non-200 status
  // carries its code.
  if (status == 401 || status == 403) return base::err(BackendError{BackendErrorKind::Unauthorized, {}});
  if (status == 404) return base::err(BackendError{BackendErrorKind::NotFound, {}});
  if (status == 502 || status == 503) return base::err(BackendError{BackendErrorKind::Busy, {}});
  if (status != 200) return base::err(BackendError{BackendErrorKind::Other, fmt::format("HTTP {}", status)});
  std::optional<double> server_date;
  // A Date header that is present, printable and parseable becomes the reference point for the
  // expiry.
  if (auto date = response->header("Date"); date && http_visible(*date)) server_date = parse_http_date(*date);
  auto body = base::json::parse(response->body);
  if (!body) return base::err(BackendError{BackendErrorKind::Other, "the answer is not JSON: " + body.error()});
  // The 0 fallback is never used, since parse_session reads the server date only when it is known.
  auto session = parse_session(*body, server_date.has_value(), wall_now_sec(), server_date.value_or(0));
  if (!session) return base::err(BackendError{BackendErrorKind::Other, session.error()});
  return std::move(*session);
}

base::Status<BackendError> Client::prefetch(std::stop_token stop) const {
  // A fresh cached session means there is nothing to do. The check is repeated after the lock,
  // since another caller may have fetched in the meantime.
  if (has_fresh()) return base::Unit{};
  {
    std::lock_guard lock(state_->cooldown_mutex);
    if (state_->cooldown && base::clock().steady_now() - state_->cooldown->first < state_->cooldown->second)
      return base::err(BackendError{BackendErrorKind::Unreachable, "cooling down"});
  }
  base::AsyncMutex::Guard guard(state_->fetch_lock, stop);
  // If the lock could not be taken, the prefetch gives up as abandoned.
  if (!guard.held()) return base::err(BackendError{BackendErrorKind::Unreachable, "abandoned"});
  if (has_fresh()) return base::Unit{};
  auto session = fetch_session(stop);
  // A stop during the fetch discards its result, success or failure, and sets no cool-down.
  if (stop.stop_requested()) return base::err(BackendError{BackendErrorKind::Unreachable, "abandoned"});
  if (!session) {
    std::lock_guard lock(state_->cooldown_mutex);
    state_->cooldown.emplace(base::clock().steady_now(), session.error().kind == BackendErrorKind::NotFound
                                                            ? std::chrono::seconds(kNotFoundCooldown)
                                                            : std::chrono::seconds(kOtherCooldown));
    return base::err(std::move(session.error()));
  }
  {
    std::lock_guard lock(state_->session_mutex);
    state_->session = std::move(*session);
  }
  // A successful fetch lifts any cool-down.
  std::lock_guard lock(state_->cooldown_mutex);
  state_->cooldown.reset();
  return base::Unit{};
}

void Client::refresh_if_recent(std::stop_token stop) const {
  bool recent = false;
  {
    std::lock_guard lock(state_->last_mutex);
    recent = state_->last_dictation && base::clock().steady_now() - *state_->last_dictation < kRecentDictation;
  }
  // Runs only within 600 s of the last dictation. Errors are ignored, and prefetch's own cool-down
  // limits the retries.
  if (recent && !has_fresh()) (void)prefetch(std::move(stop));
}

base::Result<Session, BackendError> Client::take_session(std::stop_token stop) const {
  return take_session_until(std::move(stop), Until::max());
}

base::Result<Session, BackendError> Client::take_session_until(std::stop_token stop, Until until) const {
  // A cached session with more than 15 s left is taken without waiting. Otherwise the call waits
  // for the fetch lock, bounded by until, and looks again, since a prefetch holding the lock may
  // just have filled the cache.
  if (auto s = take_usable(kReadySec)) return std::move(*s);
  base::AsyncMutex::Guard guard(state_->fetch_lock, stop, until);
  if (!guard.held()) return base::err(BackendError{BackendErrorKind::Unreachable, "abandoned"});
  if (auto s = take_usable(kReadySec)) return std::move(*s);
  // A session fetched here is returned directly and not cached.
  return fetch_until(stop, until);
}

// ---- refinement ------------------------------------------------------------------

RefineResult Client::refine(std::string ticket, const std::string& text, const Dictionary& dictionary,
                            std::stop_token stop) const {
  return refine_until(std::move(ticket), text, dictionary, std::move(stop), Until::max(), {});
}

RefineResult Client::refine_until(std::string ticket, const std::string& text, const Dictionary& dictionary,
                                  std::stop_token stop, Until outer, std::string_view outer_message) const {
  if (!has_token()) return base::err("ログインしていません");
  const auto d = refine_deadline(text);
  const Until own = deadline_in(d);
  // The effective deadline is the earlier of the text's own deadline and outer, and the message
  // names whichever of the two ends first.
  const Until until = std::min(own, outer);
  auto expired = [&]() -> std::string {
    return outer < own ? std::string(outer_message) : timed_out_message(d);
  };
  static const dictionary::DictionaryData empty;
  // A null dictionary sends empty people and terms maps.
  const auto& dict = dictionary ? *dictionary : empty;
  // At most two attempts: a 401 on the first fetches a new session and retries with its ticket.
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::json::Sorted body;
    body["dictionary"] = base::json::Sorted{{"people", base::json::sorted(dictionary_object(dict.people))},
                                            {"terms", base::json::sorted(dictionary_object(dict.terms))}};
    body["text"] = text;
    body["ticket"] = ticket;
    auto r = request("/api/dictation/refine", base::json::dump_compact(body));
    bound(r, stop, until);
    auto response = state_->http.send(r);
    // Checked before the error, so running out of time reports the deadline message rather than
    // the transport's detail.
    if (out_of_time(response, until)) return base::err(expired());
    if (!response) return base::err(response.error().detail);
    if (response->status == 401 && attempt == 0) {
      auto session = take_session_until(stop, until);
      // Reaching the deadline while getting a new ticket takes precedence over the ticket result.
      if (std::chrono::steady_clock::now() >= until) return base::err(expired());
      if (!session) return base::err("券を取り直せませんでした");
      ticket = session->ticket;
      continue;
    }
    if (response->status != 200) return base::err(fmt::format("HTTP {}", response->status));
    auto parsed = base::json::parse(response->body);
    if (!parsed) return base::err("the answer is not JSON: " + parsed.error());
    return parse_refined(*parsed);
  }
  return base::err("HTTP 401");  // not reached: the second attempt returns
}

Pending Client::speculate(std::string ticket, std::string text, Dictionary dictionary) const {
  // The copy shares State with this client, so the task keeps the token and cache alive after the
  // call returns.
  Client self = *this;
  auto task = base::runtime().spawn_task(
      [self, ticket = std::move(ticket), text, dictionary = std::move(dictionary)](std::stop_token stop) {
        return self.refine(ticket, text, dictionary, stop);
      });
  // The text is kept with the task so final_text can compare it with the final text.
  return Pending{std::move(text), std::move(task)};
}

RefineResult Client::final_text(std::optional<Pending> pending, std::string ticket, const std::string& text,
                                const Dictionary& dictionary, std::stop_token stop) const {
  const auto d = refine_deadline(text);
  // The overall bound is the deadline plus as much again, but at most 3 s extra: 3 s becomes 6 s
  // and 7 s becomes 10 s.
  const auto bound_d = d + std::min<std::chrono::nanoseconds>(d, 3s);
  const Until until = deadline_in(bound_d);
  const std::string bound_message = timed_out_message(bound_d);
  // A pending refinement of the same text, ignoring white space and trailing punctuation, is
  // awaited up to the bound. If that wait times out, the task is aborted and the bound's message
  // returned without refining again.
  if (pending && same_text(pending->text, text)) {
    bool timed_out = false;
    auto result = pending->task.join_until(until, timed_out);
    if (timed_out) {
      pending->task.abort();
      return base::err(bound_message);
    }
    // A speculative result that failed falls through to a fresh refinement under the same
    // deadline.
    if (result && result->ok()) return std::move(*result);
  } else if (pending) {
    // A speculation for different text is aborted and the text refined afresh.
    pending->task.abort();
  }
  return refine_until(std::move(ticket), text, dictionary, std::move(stop), until, bound_message);
}

void Client::finish(std::optional<Pending> pending, std::string ticket, const std::string& text,
                    const Dictionary& dictionary, const std::function<void(const std::string&)>& step) const {
  auto result = final_text(std::move(pending), std::move(ticket), text, dictionary);
  std::string chosen;
  // On any failure the raw text is used, so step always receives a text.
  if (result) {
    chosen = result->text;
  } else {
    base::log::info(fmt::format("[dictation] 整えずに入れた: {}", result.error()));
    chosen = text;
  }
  step(chosen);
  // Recorded after step, which lets refresh_if_recent keep sessions warm for the next dictation.
  mark_dictation();
}

}  // namespace dictation::backend

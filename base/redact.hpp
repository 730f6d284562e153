#pragma once
// Keeping secrets out of what is written down for later reading: the logs,
// the bridge's journal, error texts. The rules are here once; which values
// are secret is each writer's knowledge (the application's are listed in
// store/secrets.hpp), and each writer keeps the mark it has always written
// in a secret's place, so what readers of its output look for stays the same.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base::redact {

// Whether a JSON key names a secret: it holds "token", "secret", "password",
// "key", "authorization" or "webhook", in any case.
bool secret_looking_key(std::string_view key);

// `text` with every occurrence of each of `secrets` replaced by `mark`. Empty
// values are skipped; longer values go first, so a value that holds another
// is replaced whole.
std::string replace_all(std::string text, std::vector<std::string> secrets, std::string_view mark);

// A copy of `value` (an nlohmann JSON value) in which the value under every
// secret-looking key, and every text that `holds_secret` says holds one, is
// replaced by `mark`, at any depth.
template <class J>
J json(const J& value, std::string_view mark, const std::function<bool(const std::string&)>& holds_secret = {}) {
  if (value.is_string()) {
    const bool secret = holds_secret && holds_secret(value.template get_ref<const std::string&>());
    return secret ? J(std::string(mark)) : value;
  }
  if (value.is_array()) {
    J out = J::array();
    for (const auto& v : value) out.push_back(json(v, mark, holds_secret));
    return out;
  }
  if (!value.is_object()) return value;
  J out = J::object();
  for (const auto& [k, v] : value.items())
    out[k] = secret_looking_key(k) ? J(std::string(mark)) : json(v, mark, holds_secret);
  return out;
}

}  // namespace base::redact

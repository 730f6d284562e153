#pragma once
// Which pairs may go into the dictionary's terms: a pair means "replace every
// occurrence of wrong by correct", and some pairs would damage good text.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dictionary {

// The reason the pair cannot be registered, in Japanese, or nothing. Looks at
// both texts trimmed of white space; touches no file.
std::optional<std::string> dictionary_entry_problem(std::string_view wrong, std::string_view correct);

// Command: the same answer for the UI (null when the pair is acceptable).
base::Result<std::optional<std::string>> check_dictionary_term(const std::string& wrong, const std::string& correct);

}  // namespace dictionary

#pragma once
// The lists and cases under the source tree's tests/fixtures/, which the UI's
// tests read too: a rule that both languages carry (a list of names, a text
// pattern) is checked on each side against this one statement of it. Linked
// only into test programs.
#include <string>

#include "base/json.hpp"

namespace base::testing {

// The file `name` of tests/fixtures/, parsed. Throws when it cannot be read
// or parsed.
base::json::Ordered shared_fixture(const std::string& name);

}  // namespace base::testing

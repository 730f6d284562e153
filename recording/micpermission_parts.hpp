#pragma once
// What the microphone-permission files share: micpermission.cpp (the
// helper's answers, the commands and the launch), mic_prompt_suppression.cpp
// and mic_self_restart.cpp. Not for use outside them.
#include <filesystem>
#include <optional>

#include "recording/micpermission.hpp"

namespace micpermission::parts {

// The file's JSON object; nullopt when it is missing, unreadable, not an
// object or names a key twice.
std::optional<Json> read_json_object(const std::filesystem::path& path);

// Takes up a suppression stored by an earlier launch (for at most a day);
// removes a stored one that has ended.
void restore_prompt_suppression();

// Fixes, once per process, whether this launch is a self-restart.
void fix_restart_launch();

}  // namespace micpermission::parts

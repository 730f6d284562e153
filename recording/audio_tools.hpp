#pragma once
// The programs the derived-audio work runs: ffmpeg and ffprobe as the
// processing pipeline finds them. Tests pass stand-ins instead.
#include <string>

#include "processing/child_env.hpp"

namespace recording {

struct AudioTools {
  std::string ffmpeg;
  std::string ffprobe;
};

inline AudioTools installed_audio_tools() {
  return {processing::bundled_or_system_tool("ffmpeg"), processing::bundled_or_system_tool("ffprobe")};
}

}  // namespace recording

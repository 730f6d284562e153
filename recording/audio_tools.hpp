#pragma once
// The programs the derived-audio work runs: ffmpeg and ffprobe as the
// processing pipeline finds them. Tests pass stand-ins instead.
#include <string>

#include "store/child_env.hpp"

namespace recording {

struct AudioTools {
  std::string ffmpeg;
  std::string ffprobe;
};

inline AudioTools installed_audio_tools() {
  return {store::bundled_or_system_tool("ffmpeg"), store::bundled_or_system_tool("ffprobe")};
}

}  // namespace recording

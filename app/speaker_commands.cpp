// The speaker identification commands: profiles, voiceprint enrolment,
// saving and forgetting voices, label mapping and the transcript's speakers.
#include <exception>

#include <memory>

#include "app/carried_steps.hpp"
#include "app/commands.hpp"
#include "speakers/enroll.hpp"
#include "speakers/label_mapping.hpp"
#include "speakers/profile_commands.hpp"
#include "speakers/save_profiles.hpp"
#include "speakers/transcript_speakers.hpp"

namespace app {

namespace {

template <class T>
Json array_of(const std::vector<T>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(speakers::to_json(row));
  return out;
}

// A body that must answer its own fixed text whatever goes wrong inside.
template <class F>
auto or_message(const char* message, F body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception&) {
    return base::err(message);
  }
}

}  // namespace

void register_speaker_commands(Dispatcher& d, std::shared_ptr<CarriedSteps> steps) {
  namespace sp = speakers;
  // The readers of the profile and embeddings files parse thousands of
  // numbers; they run on the blocking pool so no other call waits for them.
  // They only read, and every writer replaces a file by an atomic rename.
  d.blocking("list_speaker_profiles", [] { return array_of(sp::list_speaker_profiles()); });
  // Renaming and deleting wait for the profile-write lock, which saving holds
  // for minutes: they run on the blocking pool, never on the dispatcher.
  d.blocking("delete_speaker_profile", [](std::string name) { return sp::delete_speaker_profile(name); },
             arg<std::string>("name"));
  d.blocking("rename_speaker_profile",
             [](std::string old_name, std::string new_name) { return sp::rename_speaker_profile(old_name, new_name); },
             arg<std::string>("oldName"), arg<std::string>("newName"));
  // Enrolment waits on ffmpeg and polls the service for minutes.
  d.blocking("enroll_voiceprint",
             [](std::string name, std::string audio_path, std::vector<sp::EnrollSegment> segments) {
               return sp::enroll_voiceprint(name, audio_path, segments);
             },
             arg<std::string>("name"), arg<std::string>("audioPath"), arg<std::vector<sp::EnrollSegment>>("segments"));
  // Named for a meeting whose transcription's outcome the program holds,
  // the voices of that outcome are added once: a page that resumes the
  // meeting's speaker step after another page went away saves nothing twice.
  d.blocking("save_speaker_profiles",
             [steps](std::string map, std::string embeddings_path,
                     std::optional<std::string> meeting_id) -> base::Status<> {
               const std::string meeting = meeting_id.value_or("");
               const auto tracked = steps->begin_profiles(meeting, embeddings_path);
               if (tracked == CarriedSteps::Profiles::saved) return base::ok_status();
               auto saved = or_message("話者プロファイルの保存に失敗しました。",
                                       [&] { return sp::save_speaker_profiles_blocking(map, embeddings_path); });
               if (tracked == CarriedSteps::Profiles::save) steps->profiles_saved(meeting, embeddings_path, saved.ok());
               return saved;
             },
             arg<std::string>("speakerMapJson"), arg<std::string>("embeddingsPath"), opt<std::string>("meetingId"));
  d.blocking("forget_speaker_voice",
             [](std::string embeddings_path, std::string speaker_id) -> base::Result<std::vector<std::string>> {
               if (embeddings_path.empty() || speaker_id.empty()) return std::vector<std::string>{};
               return or_message("声の登録を直せませんでした。",
                                 [&] { return sp::forget_speaker_voice_blocking(embeddings_path, speaker_id); });
             },
             arg<std::string>("embeddingsPath"), arg<std::string>("speakerId"));
  d.blocking("map_speaker_labels",
         [](std::string old_path, std::string new_path) { return sp::map_speaker_labels(old_path, new_path); },
         arg<std::string>("oldEmbeddingsPath"), arg<std::string>("newEmbeddingsPath"));
  d.blocking("find_similar_speaker_profiles", [] { return array_of(sp::find_similar_speaker_profiles()); });
  d.sync("rename_speaker_in_transcript",
         [](std::string path, std::string old_name, std::string new_name) {
           return sp::rename_speaker_in_transcript(path, old_name, new_name);
         },
         arg<std::string>("transcriptPath"), arg<std::string>("oldName"), arg<std::string>("newName"));
  d.sync("read_speaker_samples",
         [](std::optional<std::string> embeddings_path, std::optional<std::string> transcript_path) {
           Json out = Json::object();
           for (const auto& [label, spans] : sp::read_speaker_samples(embeddings_path, transcript_path))
             out[label] = array_of(spans);
           return out;
         },
         opt<std::string>("embeddingsPath"), opt<std::string>("transcriptPath"));
  d.sync("list_named_participants", [] { return array_of(sp::list_named_participants()); });
  // Waits on the web backend: on the blocking pool, not among the tasks.
  d.blocking("identify_speakers", [](std::string transcript) { return sp::identify_speakers(std::move(transcript)); },
             arg<std::string>("transcript"));
}

}  // namespace app

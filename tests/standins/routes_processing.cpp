// The processing service: transcription jobs (whole files and chunked
// uploads), their results, voiceprints, summaries, titles, refinement and
// speaker naming.
#include "tests/standins/service.hpp"
#include "tests/standins/service_parts.hpp"

namespace standins {

void Service::add_processing_routes() {
  route("GET", "/health", false, [this](const HttpRequest& r) { return health(r); });
  route("POST", "/process_async", true, [this](const HttpRequest& r) { return process_async(r); });
  route("POST", "/upload_chunk", true, [this](const HttpRequest& r) { return upload_chunk(r); });
  route("POST", "/upload_asr_cache", true, [this](const HttpRequest& r) { return upload_asr_cache(r); });
  route("POST", "/process_uploaded", true, [this](const HttpRequest& r) { return process_uploaded(r); });
  route("GET", "/result", true, [this](const HttpRequest& r) { return result(r); });
  route("POST", "/voiceprint", true, [this](const HttpRequest& r) { return voiceprint(r); });
  route("POST", "/summarize", true, [this](const HttpRequest& r) { return summarize(r); });
  route("POST", "/api/meeting-title", true, [this](const HttpRequest& r) { return meeting_title(r); });
  route("POST", "/api/refine-transcript", true, [this](const HttpRequest& r) { return refine_transcript(r); });
  route("POST", "/api/identify-speakers", true, [this](const HttpRequest& r) { return identify_speakers(r); });
}

// When a scripted answer to a job-starting route succeeds, the call_id it carries is registered so
// later /result polls find a job under that id.
void Service::register_scripted_job(const HttpRequest& request, const HttpResponse& response) {
  // Only 2xx answers start a job; scripted errors leave nothing to poll.
  if (response.status < 200 || response.status > 299) return;
  std::optional<JobKind> kind;
  if (request.path == "/process_async" || request.path == "/process_uploaded")
    kind = JobKind::transcription;
  else if (request.path == "/voiceprint")
    kind = JobKind::voiceprint;
  if (!kind) return;
  auto body = parse_json(response.body);
  // A body that is not an object with a string call_id registers nothing.
  if (!body || !body->is_object() || !body->contains("call_id") || !body->at("call_id").is_string()) return;
  start_job(*kind, false, body->at("call_id").get<std::string>());
}

// Uses the given id or a fresh "call-N"; an existing job with the same id is replaced.
std::string Service::start_job(JobKind kind, bool with_summary, std::optional<std::string> id) {
  std::string call_id = id ? *id : "call-" + std::to_string(next_job_++);
  const auto& entries = kind == JobKind::transcription ? scenario_.transcription_job : scenario_.voiceprint_job;
  // A fresh Sequence from the scenario's entries, so each job replays its script from the first
  // entry.
  jobs_[call_id] = Job{kind, Sequence(entries), with_summary};
  return call_id;
}

// Builds the finished transcription from the meeting data: utterances grouped by label, and their
// start times in order, so labels A, B, A give samples {"A": two entries, "B": one} and line_times
// with three starts.
Json Service::transcription_result(bool with_summary, bool with_cache) const {
  Json samples = Json::object();
  Json line_times = Json::array();
  for (const auto& u : meeting_.at("utterances")) {
    samples[u.at("label").get<std::string>()].push_back(
        Json{{"start", u.at("start")}, {"end", u.at("end")}, {"text", u.at("text")}});
    line_times.push_back(u.at("start"));
  }
  Json result;
  result["transcript"] = meeting_.at("transcript");
  // With the summary skipped the field is an empty string, not absent.
  result["summary"] = with_summary ? meeting_.at("summary_markdown").get<std::string>() : std::string();
  // Embeddings, samples and line times are sent as JSON text inside the JSON, not as nested
  // values.
  result["embeddings"] = dump(meeting_.at("embeddings"));
  result["speaker_samples"] = dump(samples);
  result["line_times"] = dump(line_times);
  result["suggestions"] = "{}";
  // asr_cache is only added when the poll asked for it.
  if (with_cache) result["asr_cache"] = meeting_.at("asr_cache");
  return result;
}

// ---- built-in answers -------------------------------------------------------

HttpResponse Service::health(const HttpRequest&) { return json_response(200, Json{{"status", "ok"}}); }

HttpResponse Service::process_async(const HttpRequest& r) {
  // The upload must carry a part named file that has a filename; a plain form field of that name
  // does not count.
  const BodyPart* file = r.body ? r.body->part("file") : nullptr;
  if (!file || !file->filename) return error_response(400, "missing file part");
  const BodyPart* skip = r.body->part("skip_summary");
  // Only the exact value "true" skips the summary; any other value or no part keeps it.
  bool with_summary = !(skip && skip->value && *skip->value == "true");
  return json_response(200, Json{{"call_id", start_job(JobKind::transcription, with_summary)}});
}

HttpResponse Service::upload_chunk(const HttpRequest& r) {
  auto id = r.query_value("upload_id");
  auto idx = r.query_value("idx");
  // idx must be all digits and at most 9 of them, so stoull cannot overflow and every index is
  // below one billion.
  if (!id || id->empty() || !idx || idx->empty() || idx->find_first_not_of("0123456789") != std::string::npos ||
      idx->size() > 9)
    return error_response(400, "upload_id and a numeric idx are required");
  // Indexes go into a set per upload id, so a repeated chunk counts once.
  uploads_[*id].insert(std::stoull(*idx));
  return json_response(200, Json{{"ok", true}});
}

HttpResponse Service::upload_asr_cache(const HttpRequest&) { return json_response(200, Json{{"ok", true}}); }

HttpResponse Service::process_uploaded(const HttpRequest& r) {
  std::map<std::string, std::string> form;
  // Fields are only read from a form body; any other body leaves them empty and the request gets
  // 400.
  if (r.body && r.body->kind() == Body::Kind::form)
    for (auto& [k, v] : parse_urlencoded(r.body->kept())) form.emplace(k, v);
  const std::string& id = form["upload_id"];
  const std::string& total_text = form["total_chunks"];
  if (id.empty() || total_text.empty() || total_text.find_first_not_of("0123456789") != std::string::npos ||
      total_text.size() > 9)
    return error_response(400, "upload_id and a numeric total_chunks are required");
  std::uint64_t total = std::stoull(total_text);
  std::uint64_t received = 0;
  // Counts consecutive chunk indexes from 0 up to the first missing one.
  if (auto it = uploads_.find(id); it != uploads_.end())
    while (it->second.count(received)) ++received;
  // Chunks {0, 1, 3} with total 4 give received 2 and a 409 "(2/4)"; a total of 0 always passes,
  // even for an id never uploaded.
  if (received < total)
    return error_response(409, "chunks incomplete (" + std::to_string(received) + "/" + std::to_string(total) + ")");
  bool with_summary = form["skip_summary"] != "true";
  return json_response(200, Json{{"call_id", start_job(JobKind::transcription, with_summary)}});
}

HttpResponse Service::result(const HttpRequest& r) {
  auto id = r.query_value("call_id");
  auto it = id ? jobs_.find(*id) : jobs_.end();
  if (it == jobs_.end()) return error_response(404, "unknown call_id");
  Job& job = it->second;
  // Every poll consumes one entry of the job's script, so the answers follow the scenario's order
  // poll by poll.
  const ScriptEntry& entry = job.sequence.next();
  std::optional<Json> done;
  // 202 reports still processing; other 2xx returns the finished result; any other status leaves
  // done empty, so from_entry answers with the scripted entry alone.
  if (entry.status == 202)
    done = Json{{"status", "processing"}};
  else if (entry.status >= 200 && entry.status <= 299)
    done = job.kind == JobKind::voiceprint
               ? Json{{"voiceprint", meeting_.at("voiceprint")}}
               : transcription_result(job.with_summary, r.query_value("want_asr_cache") == "1");
  return from_entry(entry, done);
}

HttpResponse Service::voiceprint(const HttpRequest& r) {
  const BodyPart* file = r.body ? r.body->part("file") : nullptr;
  if (!file || !file->filename) return error_response(400, "missing file part");
  // A voiceprint job never carries a summary.
  return json_response(200, Json{{"call_id", start_job(JobKind::voiceprint, false)}});
}

HttpResponse Service::summarize(const HttpRequest& r) {
  auto body = json_object_body(r);
  if (!body) return error_response(400, "body is not JSON");
  if (!body->contains("transcript") || !body->at("transcript").is_string())
    return error_response(400, "transcript must be a string");
  // The transcript is only validated; the answer is always the meeting's summary.
  return json_response(200, Json{{"summary_markdown", meeting_.at("summary_markdown")}});
}

HttpResponse Service::meeting_title(const HttpRequest& r) {
  // The body must be a JSON object, but nothing in it is read.
  if (!json_object_body(r)) return error_response(400, "body is not JSON");
  return json_response(200, Json{{"title", meeting_.at("title")}});
}

HttpResponse Service::refine_transcript(const HttpRequest& r) {
  auto body = json_object_body(r);
  if (!body) return error_response(400, "body is not JSON");
  if (!body->contains("transcript") || !body->at("transcript").is_string())
    return error_response(400, "transcript must be a string");
  // Returns the submitted transcript unchanged as the refined text.
  return json_response(200, Json{{"refined", body->at("transcript")}});
}

HttpResponse Service::identify_speakers(const HttpRequest& r) {
  auto body = json_object_body(r);
  if (!body) return error_response(400, "body is not JSON");
  if (!body->contains("transcript") || !body->at("transcript").is_string())
    return error_response(400, "transcript must be a string");
  const std::string transcript = body->at("transcript").get<std::string>();
  Json names = Json::object();
  // A name is returned only when its label appears somewhere in the transcript as plain text, so
  // label "S1" also matches inside "S10".
  for (const auto& [label, name] : meeting_.at("names").items())
    if (transcript.find(label) != std::string::npos) names[label] = name;
  return json_response(200, names);
}


}  // namespace standins

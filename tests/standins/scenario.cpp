// The scenario file: scripted answers per route and per job, speech
// scripts, the token and the speech credential, checked as they are read.
#include <set>
#include <stdexcept>

#include "tests/standins/service.hpp"
#include "tests/standins/service_parts.hpp"

namespace standins {

namespace {

// Checks one script entry, naming it by where in every message, so a typo in the scenario fails at
// load rather than at request time.
ScriptEntry parse_entry(const Json& e, const std::filesystem::path& base_dir, const std::string& where) {
  if (!e.is_object()) throw std::runtime_error(where + ": an entry must be an object");
  static const std::set<std::string> known{"count", "delay_ms", "hold",    "action", "status",
                                           "json",  "body",     "fixture", "headers"};
  for (const auto& [k, v] : e.items())
    if (!known.count(k)) throw std::runtime_error(where + ": unknown member \"" + k + "\"");
  ScriptEntry out;
  // count defaults to 1 and delay_ms to 0.
  out.count = int_member(e, "count", 1, 1, where);
  out.delay_ms = int_member(e, "delay_ms", 0, 0, where);
  if (e.contains("hold")) {
    if (!e.at("hold").is_boolean()) throw std::runtime_error(where + ": \"hold\" must be true or false");
    out.hold = e.at("hold").get<bool>();
  }
  if (e.contains("action")) {
    const Json& a = e.at("action");
    if (a == "respond")
      out.action = Action::respond;
    else if (a == "hang")
      out.action = Action::hang;
    else if (a == "close")
      out.action = Action::close;
    else
      throw std::runtime_error(where + ": \"action\" must be \"respond\", \"hang\" or \"close\"");
  }
  // At most one of json, body and fixture may give the body.
  int bodies = int(e.contains("json")) + int(e.contains("body")) + int(e.contains("fixture"));
  if (bodies > 1) throw std::runtime_error(where + ": give only one of \"json\", \"body\", \"fixture\"");
  // An entry with only count, delay_ms, hold, action or headers leaves scripted false.
  out.scripted = bodies > 0 || e.contains("status");
  out.status = int_member(e, "status", 200, 100, where);
  if (out.status > 599) throw std::runtime_error(where + ": \"status\" must be 100-599");
  if (e.contains("json")) {
    out.json = e.at("json");
    // The JSON is kept both parsed and as text, so callers can use either.
    out.body = dump(e.at("json"));
    out.content_type = "application/json";
  } else if (e.contains("body")) {
    if (!e.at("body").is_string()) throw std::runtime_error(where + ": \"body\" must be text");
    out.body = e.at("body").get<std::string>();
    out.content_type = "text/plain; charset=utf-8";
  } else if (e.contains("fixture")) {
    if (!e.at("fixture").is_string()) throw std::runtime_error(where + ": \"fixture\" must be a file name");
    std::filesystem::path name = e.at("fixture").get<std::string>();
    std::filesystem::path path = base_dir / name;
    // A fixture is looked up next to the scenario file first, then in fixture_dir.
    if (!std::filesystem::exists(path)) path = fixture_dir() / name;
    out.body = read_file(path);
    // The content type follows the extension; only .json fixtures are parsed, and a bad one fails
    // here.
    if (name.extension() == ".json") {
      out.content_type = "application/json";
      out.json = parse_json(*out.body);
    } else {
      out.content_type = "application/octet-stream";
    }
  }
  if (e.contains("headers")) {
    const Json& h = e.at("headers");
    if (!h.is_object()) throw std::runtime_error(where + ": \"headers\" must be an object");
    for (const auto& [k, v] : h.items()) {
      if (!v.is_string()) throw std::runtime_error(where + ": header values must be text");
      // Headers keep their order, and repeated names stay as separate pairs.
      out.headers.emplace_back(k, v.get<std::string>());
    }
  }
  return out;
}

std::vector<ScriptEntry> parse_sequence(const Json& seq, const std::filesystem::path& base_dir,
                                        const std::string& where) {
  // An empty array is rejected, so every sequence has at least one entry.
  if (!seq.is_array() || seq.empty()) throw std::runtime_error(where + ": must be a non-empty array of entries");
  std::vector<ScriptEntry> out;
  for (std::size_t i = 0; i < seq.size(); ++i)
    out.push_back(parse_entry(seq[i], base_dir, where + "[" + std::to_string(i) + "]"));
  return out;
}

}  // namespace


Scenario Scenario::parse(const Json& doc, const std::filesystem::path& base_dir) {
  if (!doc.is_object()) throw std::runtime_error("the scenario must be a JSON object");
  Scenario s;
  // Members are handled in any order; anything unknown stops the load.
  for (const auto& [k, v] : doc.items()) {
    if (k == "token") {
      if (!v.is_string() || v.get<std::string>().empty())
        throw std::runtime_error("\"token\" must be a non-empty text");
      s.token = v.get<std::string>();
    } else if (k == "routes") {
      if (!v.is_object()) throw std::runtime_error("\"routes\" must be an object");
      for (const auto& [key, seq] : v.items()) {
        RouteScript r;
        r.key = key;
        // The key must be a method, one blank, then a path starting with '/': "GET
        // /result?call_id=x" gives method GET, path /result and query {call_id: x}.
        std::size_t blank = key.find(' ');
        if (blank == std::string::npos || blank == 0 || key.size() < blank + 2 || key[blank + 1] != '/')
          throw std::runtime_error("route key \"" + key + "\" must be \"METHOD /path[?key=value...]\"");
        r.method = key.substr(0, blank);
        std::string rest = key.substr(blank + 1);
        std::size_t q = rest.find('?');
        // With no '?' q is npos and the whole rest is the path.
        r.path = rest.substr(0, q);
        if (q != std::string::npos) r.query = parse_urlencoded(rest.substr(q + 1));
        // The route's script is parsed under a where that quotes the key, so errors name the
        // route.
        r.sequence = Sequence(parse_sequence(seq, base_dir, "routes[\"" + key + "\"]"));
        s.routes.push_back(std::move(r));
      }
    } else if (k == "jobs") {
      if (!v.is_object()) throw std::runtime_error("\"jobs\" must be an object");
      for (const auto& [kind, seq] : v.items()) {
        if (kind == "transcription")
          s.transcription_job = parse_sequence(seq, base_dir, "jobs.transcription");
        else if (kind == "voiceprint")
          s.voiceprint_job = parse_sequence(seq, base_dir, "jobs.voiceprint");
        else
          throw std::runtime_error("unknown job kind \"" + kind + "\"");
      }
    } else if (k == "speech") {
      if (!v.is_array() || v.empty()) throw std::runtime_error("\"speech\" must be a non-empty array of scripts");
      for (std::size_t i = 0; i < v.size(); ++i)
        s.speech.push_back(parse_speech_script(v[i], "speech[" + std::to_string(i) + "]"));
    } else if (k == "speech_api_key") {
      if (!v.is_string() || v.get<std::string>().empty())
        throw std::runtime_error("\"speech_api_key\" must be a non-empty text");
      s.speech_api_key = v.get<std::string>();
    } else {
      throw std::runtime_error("unknown scenario member \"" + k + "\"");
    }
  }
  // One default-constructed entry marked scripted, used when no job script is given.
  auto done = [] {
    ScriptEntry e;
    e.scripted = true;
    return std::vector<ScriptEntry>{e};
  };
  // Both job kinds always end up with a script, so start_job never builds an empty Sequence.
  if (s.transcription_job.empty()) s.transcription_job = done();
  if (s.voiceprint_job.empty()) s.voiceprint_job = done();
  return s;
}

}  // namespace standins

// The headless shell's test controls under /test/: the windows it shows and
// those subscribed to events, the IPC calls it answered, the program's own
// counts of its work, dialog answers queued ahead, events sent as if from the
// program, and a passing interruption of the pages' event connections.
// Compiled only into a build with the test hooks, where the bridge routes
// here for a headless shell; a release build answers these addresses as any
// unknown one.
#include "shell/bridge_http.hpp"
#include "shell/headless.hpp"

namespace shell::bridge_http {

namespace {

Json windows_json(const HeadlessShell& shell) {
  Json out = Json::array();
  for (const auto& w : shell.windows()) {
    Json item = Json::object();
    item["label"] = w.label;
    item["title"] = w.title;
    item["x"] = w.geometry.x;
    item["y"] = w.geometry.y;
    item["width"] = w.geometry.width;
    item["height"] = w.geometry.height;
    item["visible"] = w.visible;
    item["focused"] = w.focused;
    out.push_back(std::move(item));
  }
  return out;
}

Json journal_json(const std::vector<JournalEntry>& journal) {
  Json out = Json::array();
  for (const auto& e : journal) {
    Json item = Json::object();
    item["command"] = e.command;
    item["window"] = e.window;
    if (!e.page.empty()) item["page"] = e.page;
    item["args"] = e.args;
    item["bytes"] = e.bytes;
    item["status"] = e.status;
    item["call"] = e.call;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Response test_control(const Request& req, const std::string& path, const TestControlTarget& target) {
  const ReplyTo reply{req.version(), req.keep_alive()};
  HeadlessShell& shell = target.headless;
  if (path == "/test/windows" && req.method() == http::verb::get)
    return json_response(reply, http::status::ok, windows_json(shell));
  if (path == "/test/journal" && req.method() == http::verb::get)
    return json_response(reply, http::status::ok, journal_json(target.journal()));
  // The calls that have not been answered yet: a test that reads them before
  // the journal sees every call the program was handed.
  if (path == "/test/unanswered" && req.method() == http::verb::get)
    return json_response(reply, http::status::ok, journal_json(target.unanswered()));
  // The windows whose pages receive events now: a test that said hello
  // waits until its window is listed before it expects an event.
  if (path == "/test/subscribed" && req.method() == http::verb::get) {
    Json labels = Json::array();
    for (const auto& w : shell.windows())
      if (target.shell.has_sink(w.label)) labels.push_back(w.label);
    return json_response(reply, http::status::ok, labels);
  }
  if (path == "/test/state" && req.method() == http::verb::get)
    return json_response(reply, http::status::ok, target.state ? target.state() : Json::object());
  if (req.method() != http::verb::post) return json_response(reply, http::status::not_found, Json("not found"));
  auto body = base::json::parse(req.body().empty() ? std::string("null") : req.body());
  if (!body) return json_response(reply, http::status::bad_request, Json(body.error()));
  if (path == "/test/dialog-answers") {
    // A list appends each of its answers; any other value is one answer.
    Json answers = body->is_object() && body->contains("answers") ? (*body)["answers"] : *body;
    if (answers.is_array()) {
      for (const auto& a : answers) shell.queue_dialog_answer(a);
    } else {
      shell.queue_dialog_answer(answers);
    }
    return json_response(reply, http::status::ok, nullptr);
  }
  if (path == "/test/emit") {
    if (!body->is_object() || !body->contains("event") || !(*body)["event"].is_string())
      return json_response(reply, http::status::bad_request, Json("event missing"));
    std::string event = (*body)["event"].get<std::string>();
    Json payload = body->contains("payload") ? (*body)["payload"] : Json(nullptr);
    auto to = body->find("to");
    if (to != body->end() && to->is_string()) {
      target.shell.emit_to(to->get<std::string>(), event, payload);
    } else {
      target.shell.emit(event, payload);
    }
    return json_response(reply, http::status::ok, nullptr);
  }
  // {"refused": N}: every event connection closes, and the next N attempts to
  // open one are turned away before the handshake.
  if (path == "/test/interrupt-events") {
    std::size_t refused = 0;
    if (body->is_object() && body->contains("refused")) {
      const Json& n = (*body)["refused"];
      if (!n.is_number_unsigned()) return json_response(reply, http::status::bad_request, Json("refused: not a count"));
      refused = n.get<std::size_t>();
    }
    target.interrupt_events(refused);
    return json_response(reply, http::status::ok, nullptr);
  }
  return json_response(reply, http::status::not_found, Json("not found"));
}

}  // namespace shell::bridge_http

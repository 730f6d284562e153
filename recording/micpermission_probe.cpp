// A small program for the tests: what the permission logic sees from where
// the program sits (installed or not), and a real self-restart.
//   probe where     - prints helper=, bundle=, reset= lines
//   probe launch    - notes the launch, prints restart_launch= and due= lines
//   probe relaunch  - starts the relaunch helper for itself and exits
//   probe           - (as relaunched) appends "relaunched" to $PROBE_MARKER
#include <cstdio>
#include <fstream>
#include <string>

#include "base/fs.hpp"
#include "recording/helper_processes.hpp"
#include "recording/micpermission.hpp"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "where") {
    const auto helper = recording::audiotap_path();
    const auto bundle = micpermission::current_app_bundle();
    const auto reset = micpermission::reset_microphone_permission();
    std::printf("helper=%s\nbundle=%s\nreset=%s\n", helper ? helper->c_str() : "-",
                bundle ? bundle->c_str() : "-", reset.ok() ? reset->c_str() : reset.error().c_str());
    return 0;
  }
  if (command == "launch") {
    micpermission::note_launch();
    const bool launch = micpermission::was_mic_restart_launch();
    const auto notice = micpermission::take_mic_restart_notice();
    // Fixed once per process: taking the notice does not change it.
    std::printf("restart_launch=%d\ndue=%d\nstill=%d\n", launch, notice.due, micpermission::was_mic_restart_launch());
    return 0;
  }
  if (command == "relaunch") {
    const auto bundle = micpermission::current_app_bundle();
    if (!bundle) return 3;
    return micpermission::spawn_relaunch_helper(*bundle).ok() ? 0 : 4;
  }
  if (auto marker = base::fs::env("PROBE_MARKER")) {
    std::ofstream(*marker, std::ios::app) << "relaunched\n";
  }
  return 0;
}

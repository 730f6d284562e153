// A small program for the tests: what the permission logic sees from where
// the program sits (installed or not), and the launch after a self-restart.
//   probe where     - prints helper= and reset= lines
//   probe launch    - notes the launch, prints restart_launch= and due= lines
#include <cstdio>
#include <string>

#include "recording/helper_processes.hpp"
#include "recording/micpermission.hpp"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "where") {
    const auto helper = recording::audiotap_path();
    const auto reset = micpermission::reset_microphone_permission();
    std::printf("helper=%s\nreset=%s\n", helper ? helper->c_str() : "-",
                reset.ok() ? reset->c_str() : reset.error().c_str());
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
  return 2;
}

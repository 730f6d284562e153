/*
 * Thin wrappers that each call the PulseAudio client library: a plain call, a variadic call given
 * many doubles, and doubles passed in and returned.
 */
#include "base/lazy_link_probe.hpp"

#include <pulse/pulseaudio.h>

namespace lazy_link_probe {

std::string library_version() { return pa_get_library_version(); }

std::string formatted(int number, const char* text, double a, double b, double c, double d, double e, double f,
                      double g, double h, double i, double j) {
  pa_proplist* list = pa_proplist_new();
  pa_proplist_setf(list, "k", "%d %s %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f", number, text, a, b, c, d, e,
                   f, g, h, i, j);
  // The value is copied into a std::string before pa_proplist_free, so the returned text outlives
  // the list.
  std::string out = pa_proplist_gets(list, "k");
  pa_proplist_free(list);
  return out;
}

double volume_round_trip_db(double db) { return pa_sw_volume_to_dB(pa_sw_volume_from_dB(db)); }

}  // namespace lazy_link_probe

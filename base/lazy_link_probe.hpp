#pragma once
// Calls into PulseAudio's client library from a static library, the way the
// program's own libraries call the libraries it links lazily; for the tests
// of that linking.
#include <string>

namespace lazy_link_probe {

std::string library_version();
// Formats through a variadic function: integers, a string and ten doubles,
// some of which go on the stack.
std::string formatted(int number, const char* text, double a, double b, double c, double d, double e, double f,
                      double g, double h, double i, double j);
// A double there and back.
double volume_round_trip_db(double db);

}  // namespace lazy_link_probe

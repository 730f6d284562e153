/*
 * Passes the command-line arguments to app::run and exits with its result.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { return app::run(argc, argv); }

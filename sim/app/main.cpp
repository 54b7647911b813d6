// veltrano-sim: the instrument's firmware on the simulated bench.
#include <cstdio>
#include <exception>

#include "options.h"
#include "run.h"

// Anything thrown past the checks is a fault of the bench itself: say so in
// one line rather than abort.
int main(int argc, char **argv) {
  try {
    sim::app::Options options;
    const sim::app::Parsed parsed =
        sim::app::parse_options(argc, argv, options);
    if (parsed.outcome == sim::app::Parsed::Outcome::Exit) {
      if (parsed.status == 0) {
        std::fputs(parsed.message.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
      }
      std::fprintf(stderr, "%s\n", parsed.message.c_str());
      return parsed.status;
    }
    return sim::app::run(options);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "veltrano-sim: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "veltrano-sim: internal error\n");
  }
  return 1;
}

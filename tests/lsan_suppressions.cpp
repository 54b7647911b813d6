// The one leak the sanitizers' leak check lets pass, built into the test
// binary and the sanitized simulator so that it holds however they are run.
//
// Unicorn 2.1.1 leaves 32 bytes behind at each uc_close of an engine that
// had memory mapped (2.0.1 did not): the library's own allocation, freed by
// no call of its API, so nothing the core could release. Only leaks whose
// every frame we see lies in that library are let pass.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libunicorn.so.2\n";
}

// The table of suppressions used is left out of every run's output.
extern "C" const char *__lsan_default_options() {
  return "print_suppressions=0";
}

// A script's test outcomes as JUnit XML, the form CI servers read: one
// testsuite, a testcase per block with its wall time, a failure element
// with the message, and the bench time and serial text as system-out.
#pragma once

#include <string>
#include <vector>

#include "test_session.h"

namespace sim {

// `suite`: the script's name; `classname` of each case too.
std::string junit_xml(const std::string &suite,
                      const std::vector<TestOutcome> &outcomes);

// Text made fit for XML: markup escaped, characters XML 1.0 cannot hold
// (control characters, invalid UTF-8) shown as \xNN.
std::string xml_text(const std::string &text);

} // namespace sim

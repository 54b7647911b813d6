// The page's files, built into the binary (tools/embed_web.py writes the
// table from web/ and the charting library installed there).
#pragma once

#include <cstddef>
#include <string_view>

namespace sim::web {

struct WebAsset {
  std::string_view path; // as requested, e.g. "/app.js"
  std::string_view content_type;
  const unsigned char *data;
  std::size_t size;
};

// Null for a path the page does not have.
const WebAsset *find_web_asset(std::string_view path);

} // namespace sim::web

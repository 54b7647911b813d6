// The messages the server sends the page, as JSON text:
//
//   {"type":"frame", "status":{...}, "panel":{...}, "samples":{...},
//    "serial":"...", "serial_skipped":N}     (each part only when it changed)
//
// Serial bytes travel as the characters U+0000 to U+00FF of the same value,
// so that any byte survives the JSON string.
#pragma once

#include <string>

#include "bench_link.h"

namespace sim::web {

std::string encode_update(const Update &update);
std::string base64(const std::uint8_t *data, std::size_t size);

} // namespace sim::web

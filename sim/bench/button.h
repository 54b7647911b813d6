// The instrument's three push-buttons, as scripts and keys name them.
#pragma once

namespace sim {

enum class Button { Up, Down, Regul };

} // namespace sim

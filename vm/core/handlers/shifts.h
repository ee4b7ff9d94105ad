// (being written)
#pragma once

#include <array>

#include "exec.h"

namespace handlers {
using namespace exec;

inline constexpr std::array<exec::Body, 0> shifts{};

}  // namespace handlers

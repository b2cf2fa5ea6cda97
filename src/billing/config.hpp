#pragma once
// Seed values of the two initial plans ("free" and "pro"), read with the rest of the settings.

#include "config/config.hpp"

namespace quorvan::billing {

using Config = config::PlanSeeds;

}  // namespace quorvan::billing

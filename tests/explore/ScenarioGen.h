// The scenarios the explorer tries, made by rapidcheck: every kind of our
// devices with random serial numbers (repeats included) and sub-versions,
// other makers' devices beside them, per-chip settings inside and outside
// the image, images of every length, flashes that hold anything from the
// image to old firmware, both programs with their options, and faults at a
// random report.
#pragma once

#include <rapidcheck.h>

#include "explore/Scenario.h"

namespace zel::explore {

rc::Gen<Scenario> GenScenario();

}  // namespace zel::explore

#pragma once
// For tests only: the program never calls these. scaleDown picks the widest
// vector instructions the processor has; these let a test run each way of
// copying on the same machine and compare them with the plain formula.
#include <cstdint>
#include <memory>

#include "platform/desktop.h"

namespace farlook::host::testing {

enum class ScaleRoad { Scalar, AVX2, AVX512 };

// Whether this processor (and build) can take the road.
bool haveScaleRoad(ScaleRoad road);

// scaleDown, held to one road (which must be available).
std::shared_ptr<const platform::RGBAImage> scaleDownVia(ScaleRoad road, std::shared_ptr<const platform::RGBAImage> src,
                                                        int64_t maxWidth);

}  // namespace farlook::host::testing

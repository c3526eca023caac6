#pragma once
// Upscaling with the engine's sd-cli in its upscale mode and an ESRGAN upscaler. The engine's
// server offers no route that upscales a given picture, so both the gateway and the command
// line run sd-cli for it.
#include <stop_token>
#include <string>

#include "internal/image/codec.h"
#include "internal/platform/error/error.h"

namespace kelvra::runner {

// The largest side an upscaled picture may have.
constexpr int maxUpscaledSide = 8192;

// in enlarged scale times (2 or 4) by the upscaler file, run by sdCli in a private temporary
// folder that is removed afterwards. The upscaler's own factor decides the runs: a 4x one is
// run once and its result halved for 2x, a 2x one twice for 4x. A stop request kills sd-cli.
Result<image::Picture> Upscale(std::stop_token stop, const std::string& sdCli, const std::string& upscaler,
                               const image::Picture& in, int scale);

}  // namespace kelvra::runner

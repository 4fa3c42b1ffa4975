// The harness layer: what several harness modules need alike, on top of the
// glue (<hn/core.hpp>), in its parts:
//   <harnit/results.hpp>   result kinds and the roll-up
//   <harnit/outcome.hpp>   the outcome classifier: what ends an item becomes
//   <harnit/protocol.hpp>  marker attributes, reporter protocol, report context
//   <harnit/runstate.hpp>  the run-state seams and the run's settings
// Part of the glue library every harness module links (libzelvo_hn.so).
#pragma once

#include <harnit/outcome.hpp>
#include <harnit/protocol.hpp>
#include <harnit/results.hpp>
#include <harnit/runstate.hpp>
#include <hn/lookup.hpp>

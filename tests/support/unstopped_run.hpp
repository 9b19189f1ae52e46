// SPDX-License-Identifier: MIT
// A run that must end by itself, told apart from one that waits for its stop flag by the order
// of the two events rather than by how long it took.
#pragma once

#include <chrono>
#include <optional>

#include "obfuscators/obfuscator.hpp"

namespace quillon::test {

// Calls `obfuscator.run` with a stop flag that is set only once `grace` has passed: the run's
// outcome when it returned before that, by itself; nothing when the flag had to end it.
std::optional<RunOutcome> run_unstopped(Obfuscator& obfuscator,
                                        std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace quillon::test

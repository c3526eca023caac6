/*
 * Table tests for telling switches from options with values, and for dropping repeated switches
 * while order and values stay intact.
 */
#include "internal/runner/dedupe.h"

#include <gtest/gtest.h>

namespace kelvra::runner {
namespace {

using Args = std::vector<std::string>;

// The argument after the switch decides. It counts as a value when it is empty, does not begin
// with "-" or is a plain number; "-1e3" is not one, so "--x" before it is a switch.
TEST(IsBoolFlag, Table) {
  struct Case {
    Args args;
    std::size_t i;
    bool want;
  } cases[] = {
      {{"--vae-tiling"}, 0, true},                  // last argument
      {{"--vae-tiling", "--steps"}, 0, true},       // next is a switch
      {{"--steps", "20"}, 0, false},                // next is a value
      {{"--cfg-scale", "-1"}, 0, false},            // negative whole number is a value
      {{"--cfg-scale", "-0.5"}, 0, false},          // negative fraction too
      {{"--x", "-1."}, 0, true},                    // not a number
      {{"--x", "-.5"}, 0, true},
      {{"--x", "-1e3"}, 0, true},
      {{"--x", ""}, 0, false},                      // empty next is a value
      {{"value", "--x"}, 0, false},
      {{"", "--x"}, 0, false},
      {{"--x"}, 1, false},                          // out of range
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make empty arguments visible in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(isBoolFlag(c.args, c.i), c.want) << shown << " at " << c.i;
  }
}

// In the text case the final "--eager-load" is last and already seen, so it goes, while "-p" with
// "a cat" is copied twice as a pair. Arguments without a leading "-" are copied even when repeated
// or empty.
TEST(DedupeBoolFlags, Table) {
  struct Case {
    const char* name;
    Args in, want;
  } cases[] = {
      {"repeated switch, values untouched",
       {"--vae-tiling", "--steps", "20", "--vae-tiling", "--cfg-scale", "-1"},
       {"--vae-tiling", "--steps", "20", "--cfg-scale", "-1"}},
      {"options with values are never deduplicated",
       {"--steps", "20", "--steps", "8", "--cfg-scale", "-0.5", "--cfg-scale", "-0.5"},
       {"--steps", "20", "--steps", "8", "--cfg-scale", "-0.5", "--cfg-scale", "-0.5"}},
      {"text values repeat freely",
       {"-p", "a cat", "--eager-load", "-p", "a cat", "--eager-load"},
       {"-p", "a cat", "--eager-load", "-p", "a cat"}},
      {"profile and model arguments",
       {"--eager-load", "--vae-tiling", "--offload-to-cpu", "--vae-tiling", "--eager-load", "--threads", "6"},
       {"--eager-load", "--vae-tiling", "--offload-to-cpu", "--threads", "6"}},
      {"plain arguments are copied, also repeated ones",
       {"a", "", "a", "--x", "--x"},
       {"a", "", "a", "--x"}},
      {"case matters", {"--X", "--x", "--X"}, {"--X", "--x"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    // Kept for comparison after the call, to show that the input list is left as it was.
    Args copy = c.in;
    EXPECT_EQ(DedupeBoolFlags(c.in), c.want) << c.name;
    EXPECT_EQ(c.in, copy) << c.name;
  }
}

}  // namespace
}  // namespace kelvra::runner

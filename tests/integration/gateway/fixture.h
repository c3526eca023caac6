#pragma once
// The test fixture of the gateway's integration tests: one temporary installation, its servers
// stopped at the end, their output shown when a test failed.
#include <iostream>

#include <gtest/gtest.h>

#include "tests/integration/gateway/harness.h"

namespace kelvra::gwtest {

class installationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in.ready()) GTEST_SKIP() << "build kelvra-server and the demo engine first";
  }
  void TearDown() override {
    for (auto& p : in.procs) p->stop();
    if (HasFailure()) {
      in.keep = true;
      for (auto& p : in.procs) std::cerr << "server stdout:\n" << p->out() << "\nserver stderr:\n" << p->err() << "\n";
      std::cerr << "left for inspection: " << in.root << "\n";
    }
  }
  serverProc* serve(const std::string& model, std::vector<std::string> flags = {},
                    const std::vector<std::string>& env = {}) {
    auto* p = in.serve(model, std::move(flags), env);
    if (!p) ADD_FAILURE() << in.lastError;
    return p;
  }

  installation in;
};

}  // namespace kelvra::gwtest

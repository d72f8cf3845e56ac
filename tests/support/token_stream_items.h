// Shared pieces of the tests that read streamed answers: a loopback endpoint record and a
// token stream read to its end as short texts. Header only: only tests that link the endpoint
// client include it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_node/cloud_node.h"
#include "cloud_node/stream.h"
#include "common/runtime.h"

namespace tessaly::testing {

// An endpoint without retries or key, with a 10 s time-out.
inline cloud_node::LlmEndpoint stream_endpoint(std::string name, std::string base_url,
                                               bool enabled = true) {
  cloud_node::LlmEndpoint e;
  e.name = std::move(name);
  e.base_url = std::move(base_url);
  e.default_model = "unused";
  e.timeout_secs = 10;
  e.max_retries = 0;
  e.enabled = enabled;
  return e;
}

// Every item until the end ("token: …", "done", "error: …"), at most 1,000; the end must repeat.
inline std::vector<std::string> drain(Runtime& rt, cloud_node::TokenStream& stream) {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    auto item = rt.block_on(stream.next());
    if (!item) {
      EXPECT_FALSE(rt.block_on(stream.next()).has_value()) << "the end does not repeat";
      return out;
    }
    if (!*item) {
      out.push_back("error: " + item->error().message());
    } else {
      out.push_back((*item)->is_done() ? "done" : "token: " + (*item)->text);
    }
  }
  ADD_FAILURE() << "stream did not end";
  return out;
}

}  // namespace tessaly::testing

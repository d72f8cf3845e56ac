/*
 * Builds the components, then moves them into the chosen run mode, all inside one coroutine that
 * the calling thread runs to completion.
 */
#include "main/start.h"

#include <utility>

#include "main/components.h"
#include "main/run_modes.h"

namespace tessaly::cli {
namespace {

asio::awaitable<Result<void>> start(Runtime& runtime, const Start& options) {
  auto node = co_await build_components(runtime, options.config);
  if (!node) co_return fail(std::move(node).error());
  co_return co_await run_mode(runtime, std::move(*node), options);
}

}  // namespace

Result<void> cmd_start(Runtime& runtime, const Start& options) {
  return Runtime::run_here(start(runtime, options));
}

}  // namespace tessaly::cli

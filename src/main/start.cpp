#include "main/start.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "auth/auth.h"
#include "chat_history/chat_history.h"
#include "cloud_node/cloud_node.h"
#include "cognitive_mesh/registry.h"
#include "cognitive_mesh/router.h"
#include "common/async_lock.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/example.h"
#include "economic_engine/economic_engine.h"
#include "main/example_file.h"
#include "main/output.h"
#include "memory_store/memory_store.h"
#include "messaging_gateway/messaging_gateway.h"
#include "mission_engine/desktop_node.h"
#include "mission_engine/engine.h"
#include "mission_engine/ollama_brain.h"
#include "security/hybrid.h"
#include "security/security_manager.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::cli {
namespace {

namespace fs = std::filesystem;
using cognitive_mesh::ModelCapability;
using cognitive_mesh::ModelEntry;

// Metadata that cannot be read, for whatever reason, counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

std::string_view enabled_text(bool on) { return on ? "ENABLED" : "disabled"; }

std::string_view memory_backend(const config::TessalyConfig& c) {
  if (c.orrevan.enabled) return "Orrevan (knowledge engine)";
  if (c.vesker.enabled) return "Vesker (deep memory)";
  return "Local store (built-in)";
}

ModelEntry model_entry(std::string id, std::string display, std::string endpoint,
                       std::string api_model, std::vector<ModelCapability> caps) {
  ModelEntry e;
  e.id = std::move(id);
  e.display_name = std::move(display);
  e.endpoint_name = std::move(endpoint);
  e.api_model = std::move(api_model);
  e.capabilities = std::move(caps);
  return e;
}

// One entry per enabled endpoint, then the four built-in cloud entries.
std::vector<ModelEntry> registry_entries(const config::LlmConfig& llm) {
  std::vector<ModelEntry> entries;
  for (const auto& ep : llm.endpoints) {
    if (!ep.enabled) continue;
    entries.push_back(model_entry(ep.name + "/default", fmt::format("Default ({})", ep.name),
                                  ep.name, ep.default_model, {ModelCapability::General}));
  }
  const std::string& via = llm.default_endpoint;
  entries.push_back(model_entry("deepseek-v3.2:cloud", "DeepSeek V3.2 Cloud", via,
                                "deepseek-v3.2:cloud", {ModelCapability::Reasoning}));
  entries.push_back(model_entry("qwen3-coder:480b-cloud", "Qwen3 Coder 480B Cloud", via,
                                "qwen3-coder:480b-cloud", {ModelCapability::Coding}));
  entries.push_back(model_entry("glm-5.1:cloud", "GLM 5.1 Cloud", via, llm.default_model,
                                {ModelCapability::General, ModelCapability::Fast}));
  entries.push_back(model_entry("minimax-m2.7:cloud", "MiniMax M2.7 Cloud", via,
                                "minimax-m2.7:cloud", {ModelCapability::Creative}));
  return entries;
}

// Completes on Ctrl+C, or at once when its handler could not be installed: either way the run
// ends as if interrupted.
asio::awaitable<void> interrupt(asio::signal_set& signals, boost::system::error_code installed) {
  if (installed) co_return;
  co_await signals.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<void>> start(Runtime& runtime, const Start& options) {
  using namespace asio::experimental::awaitable_operators;

  print_out("\n=== Tessaly Starting ===\n\n");
  const fs::path config_path(options.config);
  const config::TessalyConfig cfg = config::TessalyConfig::load(config_path);

  const std::string shown_path = utf8::decode_lossy(options.config);
  print_out(
      fmt::format("  Config: {}\n", path_exists(config_path) ? shown_path : "Using defaults"));
  print_out(fmt::format("  Server: {}:{}\n", cfg.server.host, cfg.server.port));
  print_out(fmt::format("  Auth: {}\n", cfg.auth.enabled ? "ENABLED" : "disabled"));
  print_out(fmt::format("  Memory backend: {}\n", memory_backend(cfg)));

  if (!path_exists(config_path)) {
    if (auto written = write_new_file(config_path, config::EXAMPLE_CONFIG)) {
      print_out(fmt::format("  Wrote example config to {}\n", shown_path));
    } else {
      print_err(
          fmt::format("Warning: Could not write example config: {}\n", written.error().message()));
    }
  }

  auto auth = auth::AuthManager::open(auth::key_store_path(cfg.memory.path), cfg.auth.enabled);
  if (!auth) co_return fail(std::move(auth).error());
  auto mission =
      std::make_shared<mission_engine::SharedMissionEngine>(mission_engine::MissionEngine(
          std::make_unique<mission_engine::OllamaBrain>(runtime.executor())));

  auto swarm =
      std::make_shared<AsyncLocked<swarm_manager::SwarmManager>>(swarm_manager::SwarmManager());

  auto memory = memory_store::MemoryStore::with_storage_path(cfg.memory.path);
  if (!memory) {
    co_return fail(fmt::format("Failed to initialize memory store: {}", memory.error().message()));
  }

  security::HybridSecurityManager security(security::SecurityManager(), cfg.security.pq_enabled,
                                           cfg.security.zarnet_api_url, runtime.executor());
  messaging_gateway::MessagingGateway messaging;
  auto economy = std::make_shared<AsyncLocked<economic_engine::EconomicEngine>>(
      economic_engine::EconomicEngine::create());

  // No configured password derives from the empty one: there is no built-in password.
  if (auto derived =
          security.security().initialize_encryption(cfg.security.master_password.value_or(""));
      !derived) {
    co_return fail(derived.error());
  }
  if (cfg.security.pq_enabled) {
    co_await security.check_zarnet_health();
    print_out(fmt::format("  PQ Encryption: {}\n",
                          security.zarnet_healthy()
                              ? "ENABLED (Zarnet healthy)"
                              : "DISABLED (Zarnet unavailable, using classical fallback)"));
  } else {
    print_out("  PQ Encryption: disabled (set pq_enabled = true in config)\n");
  }

  auto chat = chat_history::ChatHistory::open(cfg.chat.path);
  if (!chat) {
    co_return fail(fmt::format("Failed to initialize chat history: {}", chat.error().message()));
  }

  auto registry = std::make_shared<cognitive_mesh::ModelRegistry>();
  for (auto& entry : registry_entries(cfg.llm)) co_await registry->register_model(std::move(entry));

  auto router = std::make_shared<cognitive_mesh::CognitiveRouter>(registry);

  auto cloud_config = cloud_node::CloudNodeConfig::from_llm_config(cfg.llm);
  auto router_cloud = cloud_node::CloudNode::create(runtime.executor(), cloud_config);
  if (!router_cloud) {
    co_return fail(fmt::format("Failed to create CloudNode: {}", router_cloud.error().message()));
  }
  co_await router->set_cloud_node(*router_cloud);
  auto server_cloud = cloud_node::CloudNode::create(runtime.executor(), std::move(cloud_config));
  if (!server_cloud) {
    co_return fail(fmt::format("Failed to create CloudNode: {}", server_cloud.error().message()));
  }

  print_out("  Mission Engine: Ready (Shared)\n");
  print_out("  Swarm Manager: Ready (Shared)\n");
  print_out(fmt::format("  Memory Store: Ready ({})\n", cfg.memory.path));
  print_out("  Economic Engine: Ready (Shared)\n");
  print_out("  Security: Ready\n");
  print_out("  Messaging: Ready\n");
  print_out("  Chat History: Ready\n");
  print_out("  Cognitive Router: Ready\n");
  print_out("  Cloud Node: Ready\n");
  print_out(fmt::format("  Auth: {}\n", enabled_text(cfg.auth.enabled)));
  print_out(fmt::format("  Vesker: {}\n", enabled_text(cfg.vesker.enabled)));
  print_out(fmt::format("  Orrevan: {}\n", enabled_text(cfg.orrevan.enabled)));

  if (!options.desktop) {
    if (options.mobile) {
      print_out("\n  Mode: Mobile Node\n");
      print_out("\n✓ Tessaly mobile node running (Not fully implemented in CLI)\n");
    } else {
      print_out("\n  Mode: Standard\n");
      print_out("\n✓ Tessaly ready for missions\n");
    }
    co_return Result<void>{};
  }

  // Caught from here on, before the lines that tell the user to press it.
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code installed;
  signals.add(SIGINT, installed);
  print_out("\n  Mode: Desktop Node\n");
  if (options.tui) print_out("  Interface: TUI Enabled\n");
  print_out("  Interface: Web Dashboard (http://127.0.0.1:5001)\n");
  mission_engine::DesktopNode node(mission, swarm, *memory, std::move(security),
                                   std::move(messaging));
  print_out("\n✓ Tessaly desktop node running\n");
  print_out("  Press Ctrl+C to stop\n\n");

  // The first of the node's events ends the run; the others are cancelled with it.
  const auto ended = co_await (node.run() || interrupt(signals, installed));
  if (ended.index() == 1) print_out("\nShutting down desktop node...\n");
  co_return Result<void>{};
}

}  // namespace

Result<void> cmd_start(Runtime& runtime, const Start& options) {
  return Runtime::run_here(start(runtime, options));
}

}  // namespace tessaly::cli

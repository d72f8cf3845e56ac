/*
 * Assembles every part of a running node from its configuration file, printing progress as it
 * goes. `build_components` loads the configuration, prints a summary and writes an example file
 * where nothing exists. It then creates the auth manager, mission engine, swarm manager, memory
 * store, security manager, messaging gateway, economic engine, chat history and model access in
 * that order. The first failure ends the coroutine with its error, and nothing after it is built.
 * The readiness lines are printed only after every step has succeeded.
 */
#include "main/components.h"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cognitive_mesh/registry.h"
#include "common/utf8.h"
#include "config/example.h"
#include "main/example_file.h"
#include "main/output.h"
#include "mission_engine/ollama_brain.h"
#include "security/security_manager.h"

namespace tessaly::cli {
namespace {

namespace fs = std::filesystem;
using cognitive_mesh::ModelCapability;
using cognitive_mesh::ModelEntry;

// Metadata that cannot be read, for whatever reason, counts as absent.
bool path_exists(const fs::path& path) {
  // The error_code overload reports failures instead of throwing, so a permission error reads as
  // "absent".
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

std::string_view enabled_text(bool on) { return on ? "ENABLED" : "disabled"; }

// Orrevan takes precedence when both it and Vesker are enabled.
std::string_view memory_backend(const config::TessalyConfig& c) {
  if (c.orrevan.enabled) return "Orrevan (knowledge engine)";
  if (c.vesker.enabled) return "Vesker (deep memory)";
  return "Local store (built-in)";
}

void print_summary(const config::TessalyConfig& cfg, bool config_exists,
                   const std::string& shown_path) {
  // Whether a file exists is decided before the example is written. So a first run prints "Using
  // defaults" and then the line about the example it wrote.
  print_out(fmt::format("  Config: {}\n", config_exists ? shown_path : "Using defaults"));
  print_out(fmt::format("  Server: {}:{}\n", cfg.server.host, cfg.server.port));
  print_out(fmt::format("  Auth: {}\n", cfg.auth.enabled ? "ENABLED" : "disabled"));
  print_out(fmt::format("  Memory backend: {}\n", memory_backend(cfg)));
}

// Only when nothing is at the path: an existing file is never overwritten, and a failure only
// warns. The node keeps the configuration it loaded before.
void write_example_config(const fs::path& path, const std::string& shown_path) {
  if (path_exists(path)) return;
  if (auto written = write_new_file(path, config::EXAMPLE_CONFIG)) {
    print_out(fmt::format("  Wrote example config to {}\n", shown_path));
  } else {
    print_err(
        fmt::format("Warning: Could not write example config: {}\n", written.error().message()));
  }
}

// Derives the key, then asks the security module for its health when it is configured; the
// check only changes the line printed.
asio::awaitable<Result<void>> secure(security::HybridSecurityManager& security,
                                     const config::SecurityConfig& cfg) {
  // No configured password derives from the empty one: there is no built-in password.
  if (auto derived = security.security().initialize_encryption(cfg.master_password.value_or(""));
      !derived) {
    // A failed derivation aborts the whole start, since `build_components` returns this error
    // unchanged.
    co_return fail(derived.error());
  }
  if (cfg.pq_enabled) {
    // The health check is awaited before `zarnet_healthy` is read for the printed line.
    co_await security.check_zarnet_health();
    print_out(fmt::format("  PQ Encryption: {}\n",
                          security.zarnet_healthy()
                              ? "ENABLED (Zarnet healthy)"
                              : "DISABLED (Zarnet unavailable, using classical fallback)"));
  } else {
    print_out("  PQ Encryption: disabled (set pq_enabled = true in config)\n");
  }
  co_return Result<void>{};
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
  // For two endpoints with one disabled, this yields five entries: "<name>/default" for the
  // enabled one, then the four cloud entries.
  std::vector<ModelEntry> entries;
  for (const auto& ep : llm.endpoints) {
    if (!ep.enabled) continue;
    entries.push_back(model_entry(ep.name + "/default", fmt::format("Default ({})", ep.name),
                                  ep.name, ep.default_model, {ModelCapability::General}));
  }
  // All four cloud entries go through the default endpoint.
  const std::string& via = llm.default_endpoint;
  entries.push_back(model_entry("deepseek-v3.2:cloud", "DeepSeek V3.2 Cloud", via,
                                "deepseek-v3.2:cloud", {ModelCapability::Reasoning}));
  entries.push_back(model_entry("qwen3-coder:480b-cloud", "Qwen3 Coder 480B Cloud", via,
                                "qwen3-coder:480b-cloud", {ModelCapability::Coding}));
  // Unlike its siblings, this entry's API model is the configured default model, not its own id.
  entries.push_back(model_entry("glm-5.1:cloud", "GLM 5.1 Cloud", via, llm.default_model,
                                {ModelCapability::General, ModelCapability::Fast}));
  entries.push_back(model_entry("minimax-m2.7:cloud", "MiniMax M2.7 Cloud", via,
                                "minimax-m2.7:cloud", {ModelCapability::Creative}));
  return entries;
}

struct ModelAccess {
  std::shared_ptr<cognitive_mesh::CognitiveRouter> router;
  std::shared_ptr<cloud_node::CloudNode> server_cloud;
};

// The registry and the router, then two endpoint clients on one configuration that share
// nothing: the first goes into the router, the second is kept for the HTTP server.
asio::awaitable<Result<ModelAccess>> build_model_access(Runtime& runtime,
                                                        const config::LlmConfig& llm) {
  auto registry = std::make_shared<cognitive_mesh::ModelRegistry>();
  // Entries are registered one at a time, each awaited, in the order `registry_entries` lists
  // them.
  for (auto& entry : registry_entries(llm)) co_await registry->register_model(std::move(entry));

  auto router = std::make_shared<cognitive_mesh::CognitiveRouter>(registry);

  // One configuration feeds both clients. The second `create` moves it, so that call must stay its
  // last use.
  auto cloud_config = cloud_node::CloudNodeConfig::from_llm_config(llm);
  auto router_cloud = cloud_node::CloudNode::create(runtime.next_executor(), cloud_config);
  if (!router_cloud) {
    co_return fail(fmt::format("Failed to create CloudNode: {}", router_cloud.error().message()));
  }
  // The router gets its client before the second one is created. A failure in the second `create`
  // discards the router built so far.
  co_await router->set_cloud_node(*router_cloud);
  auto server_cloud =
      cloud_node::CloudNode::create(runtime.next_executor(), std::move(cloud_config));
  if (!server_cloud) {
    co_return fail(fmt::format("Failed to create CloudNode: {}", server_cloud.error().message()));
  }
  co_return ModelAccess{std::move(router), std::move(*server_cloud)};
}

void print_ready_lines(const config::TessalyConfig& cfg) {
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
}

}  // namespace

asio::awaitable<Result<NodeComponents>> build_components(Runtime& runtime,
                                                         const std::string& config_path) {
  print_out("\n=== Tessaly Starting ===\n\n");
  const fs::path path(config_path);
  // Loaded first because every later step reads from it.
  config::TessalyConfig cfg = config::TessalyConfig::load(path);
  // Decoded lossily so that a path that is not valid UTF-8 can still be printed.
  const std::string shown_path = utf8::decode_lossy(config_path);
  print_summary(cfg, path_exists(path), shown_path);
  write_example_config(path, shown_path);

  // The auth key store lives under the memory path. It is opened whether or not auth is enabled,
  // with the flag passed along.
  auto auth = auth::AuthManager::open(auth::key_store_path(cfg.memory.path), cfg.auth.enabled);
  if (!auth) co_return fail(std::move(auth).error());
  auto mission =
      std::make_shared<mission_engine::SharedMissionEngine>(mission_engine::MissionEngine(
          std::make_unique<mission_engine::OllamaBrain>(runtime.next_executor())));
  auto swarm =
      std::make_shared<AsyncLocked<swarm_manager::SwarmManager>>(swarm_manager::SwarmManager());
  auto memory = memory_store::MemoryStore::with_storage_path(cfg.memory.path);
  if (!memory) {
    co_return fail(fmt::format("Failed to initialize memory store: {}", memory.error().message()));
  }
  security::HybridSecurityManager security(security::SecurityManager(), cfg.security.pq_enabled,
                                           cfg.security.zarnet_api_url, runtime.next_executor());
  messaging_gateway::MessagingGateway messaging;
  auto economy = std::make_shared<AsyncLocked<economic_engine::EconomicEngine>>(
      economic_engine::EconomicEngine::create());
  // Security setup is awaited only after the parts before it are built. Its failure ends the start
  // before the chat history is opened.
  if (auto secured = co_await secure(security, cfg.security); !secured) {
    co_return fail(std::move(secured).error());
  }
  auto chat = chat_history::ChatHistory::open(cfg.chat.path);
  if (!chat) {
    co_return fail(fmt::format("Failed to initialize chat history: {}", chat.error().message()));
  }
  auto models = co_await build_model_access(runtime, cfg.llm);
  if (!models) co_return fail(std::move(models).error());

  // Reached only once every component exists, so these lines never follow a failed step.
  print_ready_lines(cfg);
  co_return NodeComponents{std::move(cfg),
                           std::move(*auth),
                           std::move(mission),
                           std::move(swarm),
                           std::move(*memory),
                           std::move(security),
                           std::move(messaging),
                           std::move(economy),
                           std::move(*chat),
                           std::move(models->router),
                           std::move(models->server_cloud)};
}

}  // namespace tessaly::cli

# The program's layers, each one static library with its sources listed
# here. A layer uses only the layers listed before it:
#   foundation -> platform -> core -> areas -> assembly (app) -> shell
# cmake/check_layers.cmake rejects an include that points upwards, so a cycle
# fails the build; the console program links only the layers it uses.

set(KELNO_FOUNDATION_SOURCES
  src/foundation/digest.cpp
  src/foundation/file_io.cpp
  src/foundation/json.cpp
  src/foundation/json_write.cpp
  src/foundation/logging.cpp
  src/foundation/panic.cpp
  src/foundation/result.cpp
  src/foundation/run.cpp
  src/foundation/sqlite.cpp
  src/foundation/task_pool.cpp
  src/foundation/thread.cpp
  src/foundation/thread_check.cpp
  src/foundation/utf8.cpp)

set(KELNO_PLATFORM_SOURCES
  src/platform/child_slot.cpp
  src/platform/job.cpp
  src/platform/known_folders.cpp
  src/platform/orphans.cpp
  src/platform/pipe_reader.cpp
  src/platform/process.cpp
  src/platform/process_runner.cpp
  src/platform/protected_file.cpp
  src/platform/sandbox.cpp
  src/platform/sandboxed_child.cpp)

set(KELNO_CORE_SOURCES
  src/core/account_scope.cpp
  src/core/app_config.cpp
  src/core/app_context.cpp
  src/core/command_args.cpp
  src/core/path_guards.cpp
  src/core/paths.cpp
  src/core/session.cpp
  src/core/session_store.cpp)

# Every area: agent, agent_modes, auth, background, bench, chat, engine, lib, memory, migration, model_lab, net, onboarding, permissions, profile, python_worker, rag_commands, settings, skills_mcp, tools, voice, whmcs.
set(KELNO_AREA_SOURCES
  src/agent/stop.cpp
  src/agent_modes/mode.cpp
  src/auth/accounts.cpp
  src/auth/auth_db.cpp
  src/auth/commands.cpp
  src/auth/passwords.cpp
  src/auth/profile_removal.cpp
  src/auth/remember.cpp
  src/bench/commands.cpp
  src/bench/request.cpp
  src/chat/commands.cpp
  src/chat/preflight.cpp
  src/chat/stop_flag.cpp
  src/engine/commands.cpp
  src/engine/cpu_topology.cpp
  src/engine/detection.cpp
  src/engine/ld_cache.cpp
  src/engine/offload.cpp
  src/engine/stop.cpp
  src/engine/tool_paths.cpp
  src/memory/embed_stop.cpp
  src/migration/catalogue.cpp
  src/migration/commands.cpp
  src/migration/folders.cpp
  src/migration/import.cpp
  src/migration/pinned_db.cpp
  src/migration/records.cpp
  src/model_configs/commands.cpp
  src/model_configs/model_config.cpp
  src/net/commands.cpp
  src/net/env.cpp
  src/net/http_client.cpp
  src/net/hub.cpp
  src/net/probe.cpp
  src/net/settings_source.cpp
  src/onboarding/draft.cpp
  src/profile/commands.cpp
  src/profile/hardware.cpp
  src/profile/profile.cpp
  src/profile/store.cpp
  src/profile/view.cpp
  src/python_worker/stop.cpp
  src/rag_commands/commands.cpp
  src/rag_commands/rag_ask.cpp
  src/recipes/catalog.cpp
  src/settings/account_state.cpp
  src/settings/backup.cpp
  src/settings/commands.cpp
  src/settings/intensity.cpp
  src/settings/normalize.cpp
  src/settings/page_sync.cpp
  src/settings/record.cpp
  src/settings/store.cpp
  src/skills_mcp/stop.cpp
  src/tools/browser_sessions.cpp
  src/voice/stop.cpp
  src/whmcs/credentials.cpp)

set(KELNO_APP_SOURCES
  src/app/account_services.cpp
  src/app/app_commands.cpp
  src/app/command_bridge.cpp
  src/app/command_entries.cpp
  src/app/command_table.cpp
  src/app/open_external.cpp
  src/app/rag_window.cpp
  src/app/setup.cpp)

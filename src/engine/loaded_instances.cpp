/*
 * Answers the loaded_instances command with a JSON array of the running local servers.
 * held_chat_server copies what it needs from the shared SidecarState under its mutex, and the JSON
 * is then written from that copy. Embedding and reranking rows come from the span the caller
 * passes in.
 */
#include "engine/loaded_instances.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/app_context.hpp"
#include "core/command_args.hpp"
#include "engine/sidecar.hpp"
#include "foundation/json.hpp"

namespace kelno::engine {
namespace {

// Maps known preset keys to labels for display; any other preset is shown by its key.
std::string_view embed_display_name(std::string_view preset) {
    if (preset == "light") return "лёгкая модель (e5-small)";
    if (preset == "bge-m3") return "BGE-M3";
    if (preset == "rerank") return "bge-reranker-v2-m3";
    return preset;
}

struct ChatRow {
    std::string file, name, kv_cache, runtime;
    std::uint16_t port = 0;
    std::optional<std::uint32_t> gpu_layers;
};

// The limits are copied under the lock, and check_exit then runs with that copy while the lock is
// not held. When check_exit gives a truthy result, no chat row is produced.
std::optional<ChatRow> held_chat_server(SidecarState& sidecar) {
    ServerLimits limits;
    {
        std::lock_guard lock(sidecar.mu);
        limits = sidecar.limits;
    }
    if (check_exit(sidecar, limits)) return std::nullopt;
    // The process is checked again under the lock, because it may have changed while the lock was
    // released.
    std::lock_guard lock(sidecar.mu);
    if (!sidecar.process) return std::nullopt;
    const SidecarProcess& p = *sidecar.process;
    return ChatRow{p.recipe.file, p.recipe.name, p.recipe.kv_cache, p.runtime, p.port, p.offload.gpu_layers};
}

void invoke_loaded_instances(AppContext& app, Invocation&& inv) {
    KELNO_LOGIN();
    answer(inv, loaded_instances_json(app, running_embed_servers()));
}

constexpr std::array kEntries{
    NamedEntry{"loaded_instances", &invoke_loaded_instances},
};

}  // namespace

std::vector<EmbedServerEntry> running_embed_servers() { return {}; }

std::string loaded_instances_json(AppContext& app, std::span<const EmbedServerEntry> embed) {
    json::Writer w;
    w.begin_array();
    if (auto chat = held_chat_server(app.state<SidecarState>())) {
        // Without reported layers the detail reads "? слоёв на GPU · …"; with 33 layers and KV
        // "q8_0" it reads "33 слоёв на GPU · q8_0".
        const std::string layers = chat->gpu_layers ? std::to_string(*chat->gpu_layers) : "?";
        w.begin_object()
            .member("kind", "model")
            .member("id", chat->file)
            .member("name", chat->name)
            .member("port", chat->port)
            .member("runtime", chat->runtime)
            .member("detail", layers + " слоёв на GPU · " + chat->kv_cache)
            .end_object();
    }
    // Embedding rows always carry "CPU-сайдкар" and a null detail. Only the preset "rerank" is
    // labelled "reranker".
    for (const auto& server : embed) {
        w.begin_object()
            .member("kind", server.preset == "rerank" ? "reranker" : "embedding")
            .member("id", server.preset)
            .member("name", embed_display_name(server.preset))
            .member("port", server.port)
            .member("runtime", "CPU-сайдкар")
            .key("detail")
            .null()
            .end_object();
    }
    w.end_array();
    return w.take();
}

std::span<const NamedEntry> loaded_instances_command_entries() { return kEntries; }

}  // namespace kelno::engine

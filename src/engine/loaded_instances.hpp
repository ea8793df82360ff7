#pragma once
// The command loaded_instances: the local llama.cpp servers Kelno keeps
// running right now, so that the page can show what occupies the machine.
// Each row is {"kind", "id", "name", "port", "runtime", "detail"}:
// - the chat model's server first: "model", the recipe's file and name, its
//   port, its runtime label and "G слоёв на GPU · KV" (G "?" when the server
//   did not report its layers);
// - then the memory area's embedding and reranking servers in their list's
//   order: "reranker" for the preset "rerank", else "embedding"; the preset,
//   its display name, the port, "CPU-сайдкар", null.
// Outside servers and speech recognition are not listed. A chat server that
// ended by itself is left out (its exit report is dropped).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/command.hpp"

namespace kelno {
class AppContext;
}  // namespace kelno

namespace kelno::engine {

// One running embedding or reranking server: its preset key ("light",
// "bge-m3", "rerank") and port.
struct EmbedServerEntry {
    std::string preset;
    std::uint16_t port = 0;
};

// The embedding and reranking servers the memory area keeps running, in its
// list's order (empty when that list's lock is broken). The memory area's
// servers are not in this build yet, so the list is always empty.
std::vector<EmbedServerEntry> running_embed_servers();

// The answer of loaded_instances for the held chat server and `embed`.
std::string loaded_instances_json(AppContext& app, std::span<const EmbedServerEntry> embed);

std::span<const NamedEntry> loaded_instances_command_entries();

}  // namespace kelno::engine

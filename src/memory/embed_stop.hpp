#pragma once
// Placeholder: the retrieval memory is not in this build; only the stop of its servers.

namespace kelno::memory {

// Ends every embedding and reranking server the program keeps running, and
// forgets them. Safe to call at any time, also when none runs.
void stop_embedding_servers();

}  // namespace kelno::memory

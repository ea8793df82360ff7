#pragma once

namespace kelno {

// Ends every embedding and reranking server the program keeps running, and
// forgets them. Safe to call at any time, also when none runs.
void stop_embedding_servers();

}  // namespace kelno

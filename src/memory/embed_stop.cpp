#include "memory/embed_stop.hpp"

namespace kelno::memory {

// The embedding and reranking servers arrive with the retrieval area; until
// then the program starts none, so there is nothing to end.
void stop_embedding_servers() {}

}  // namespace kelno::memory

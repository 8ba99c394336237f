#pragma once

namespace kelvo::testserver {

// Everything the server knows, in memory. Each endpoint family adds the records it serves.
struct ServerState {
    bool demo = false;
};

}  // namespace kelvo::testserver

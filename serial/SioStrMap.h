#pragma once
// The message table: the fixed texts of the engine's error codes and of the dispatch log,
// sorted by strictly ascending absolute code so that it can be searched by halves.
#include <cstddef>
#include <cstdint>

namespace sio {

struct TSioMessageEntry {
    std::int32_t Code;
    const char* Text;
};

extern const TSioMessageEntry SioMessageNumberLookup[];
extern const std::size_t SioMessageNumberLookupSize;

}  // namespace sio

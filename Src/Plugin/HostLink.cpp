// Placeholder: the stored host table and its test.
#include "Plugin/HostLink.h"

HostApi StoredHostApi;
std::atomic<uint32_t> AbortRequested{0};

bool CheckHostApi() { return false; }
int32_t HostReadMemory(uint32_t, uint32_t, void*) { return 0; }
int HostGetSymbolInfo(const char*, const char*, uint32_t*, uint32_t*) { return -1; }

#pragma once
// Symbols that the server core library exports to its host; all others stay hidden.
#define KOVA_EXPORT __attribute__((visibility("default")))

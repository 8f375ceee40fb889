// Cost of a log line: filtered out (the per-frame case at the default level)
// and printed to the files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kova_logger.h"

static void BM_FilteredOutLine(benchmark::State& state) {
    g_DebugLevel = KOVA_DEBUG_LEVEL_INFO;
    for (auto _ : state) CVDebugPrint(KOVA_DEBUG_LEVEL_VERB, KOVA_DEBUG_AREA_GENERAL, __func__, __LINE__, "frame %d", 1);
}
BENCHMARK(BM_FilteredOutLine);

static void BM_PrintedLine(benchmark::State& state) {
    char folder[] = "/tmp/kova_logger_bench_XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    CVDebugSetManualLogPath(folder);
    g_DebugLevel = KOVA_DEBUG_LEVEL_INFO;
    for (auto _ : state) CVDebugPrint(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, __func__, __LINE__, "line %d", 1);
    g_tszLogFilePath[0] = '\0';
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PrintedLine);

BENCHMARK_MAIN();

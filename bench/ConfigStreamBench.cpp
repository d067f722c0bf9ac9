// Host time of one config-stream answer: the main menu as a full redraw and as
// the incremental stream after a key, rendered into the shared stream buffer.
#include <benchmark/benchmark.h>

#include "config/ConfigDefs.h"
#include "config/ConfigKeyCode.h"
#include "config/ConfigStream.h"

namespace {

void BM_ConfigStreamFullRedraw(benchmark::State& state)
{
    ConfigStream cs(CFG_STREAM_ST);
    for (auto _ : state) {
        int len = cs.getStream(true, configStreamBuffer, ConfigStream::kStreamBufferSize);
        benchmark::DoNotOptimize(len);
    }
}
BENCHMARK(BM_ConfigStreamFullRedraw);

void BM_ConfigStreamKeyDown(benchmark::State& state)
{
    ConfigStream cs(CFG_STREAM_ST);
    cs.getStream(true, configStreamBuffer, ConfigStream::kStreamBufferSize);
    for (auto _ : state) {
        cs.onKeyDown(KEY_DOWN);
        int len = cs.getStream(false, configStreamBuffer, ConfigStream::kStreamBufferSize);
        benchmark::DoNotOptimize(len);
    }
}
BENCHMARK(BM_ConfigStreamKeyDown);

}   // namespace

// Cost of the record JSON forms: writing and strictly reading a receipt with 16 geometry events (the most
// a receipt carries), the window-capture status, and one control request line. One iteration = one record.
#include "records/control_request.hpp"
#include "records/receipt.hpp"
#include "records/receipt_reader.hpp"
#include "records/window_capture_status.hpp"

#include <benchmark/benchmark.h>

using namespace mz::records;

namespace {

// Builds the largest receipt the benchmarks use: 64-character digest and session id, a full replay
// section, 16 geometry events and a file entry, so each timing is for the biggest record.
ReceiptRecord full_receipt()
{
    ReceiptRecord r;
    r.request_digest = std::string(64, 'a');
    r.request_id = "request-0001";
    r.run_id = 42;
    r.capture_session_id = std::string(64, 'b');
    r.start_epoch_ms = 1'765'700'000'000;
    r.end_epoch_ms = 1'765'700'030'000;
    // The capture clock's 128-bit value is set to (1 << 64) + 12345, which is too large to fit in
    // 64 bits.
    r.replay = { 1000, 300'001'000, 900, 300'000'000, 100, 1800, 48'000'000, 0,
        { 1'765'699'000'000, (u128(1) << 64) + 12345, kWindowCaptureClockSource, kTimebaseVersion }, {} };
    // Each event gets its own timestamp and offsets -i and i, so no two of the 16 events are the
    // same.
    for (int i = 0; i < 16; ++i)
        r.replay.geometry_events.push_back({ 1'765'699'000'000 + i, 1920, 1080, -i, i, 1280, 720, 0.6666666666666666 });
    r.file = { 123'456'789, std::string(64, 'c') };
    return r;
}

void BM_WriteReceipt(benchmark::State& state)
{
    auto receipt = full_receipt();
    // The size is taken from the last iteration. Every iteration writes the same receipt, so any
    // one of them gives the byte count.
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = to_compact_json(receipt);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_WriteReceipt);

void BM_ReadReceipt(benchmark::State& state)
{
    // The text is written once, before the loop, so only the strict reading of the writer's own
    // output is timed.
    auto text = to_compact_json(full_receipt());
    for (auto _ : state) {
        auto record = parse_receipt_record(text);
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadReceipt);

void BM_ReplayValueForm(benchmark::State& state)
{
    auto receipt = full_receipt();
    // Sets qpc_ns to a small value. Only the replay section's value form is then timed, dumped to
    // text, and no byte count is reported.
    receipt.replay.capture_clock.qpc_ns = 12345;
    for (auto _ : state) {
        auto text = to_json_value(receipt.replay)->dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ReplayValueForm);

void BM_WriteWindowCaptureStatus(benchmark::State& state)
{
    WindowCaptureStatus status;
    // Sixteen default resize events, the same count as the receipt's geometry events.
    status.resize_events.resize(16);
    for (auto _ : state) {
        auto text = respond_window_capture_status(status);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteWindowCaptureStatus);

void BM_ParseExportRequest(benchmark::State& state)
{
    // One newline-terminated export request with a 64-character secret and session id.
    std::string line = "{\"type\":\"exportReplay\",\"secret\":\"" + std::string(64, 'f')
        + "\",\"requestId\":\"r-1\",\"runId\":7,\"captureSessionId\":\"" + std::string(64, 'b')
        + "\",\"startEpochMs\":1765700000000,\"endEpochMs\":1765700030000}\n";
    for (auto _ : state) {
        auto request = parse_control_request(line);
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_ParseExportRequest);

} // namespace

BENCHMARK_MAIN();
